/*
 * Builds the process's single table of machine queries, filled with defaults that wrap the common
 * library. agent_System creates it on first use and returns a reference, so a replaced entry
 * reaches later callers; agent_ResetSystem overwrites it in place. The text queries read into a
 * fixed buffer and touch the caller's string only on success.
 */
#include "service/core/agent_system.h"

#include <cwctype>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/comn/machine.h"

namespace {

AgentSystem Defaults() {
  AgentSystem s;
  s.getPlatformName = [](std::wstring* out) {
    wchar_t buf[260];
    if (qrvmcomn_get_platform(buf, 260) != KST_OK) return KST_E_FAIL;
    *out = buf;
    return KST_OK;
  };
  s.getOsVersion = [](AgentOsVersion* out) {
    wchar_t version[64], csd[260];
    uint32_t build = 0;
    // Both version numbers go straight into out; the version text and the build number are
    // dropped.
    KstStatus r = qrvmcomn_get_os_version(version, 64, &build, csd, 260, &out->nMajor, &out->nMinor);
    if (r != KST_OK) return r;
    out->szServicePack = csd;
    return KST_OK;
  };
  s.getComputerName = [](std::wstring* out) {
    wchar_t buf[260];
    if (qrvmcomn_get_computer_name(buf, 260) != KST_OK) return KST_E_FAIL;
    *out = buf;
    return KST_OK;
  };
  s.getNetAddrList = [](std::wstring* out) {
    wchar_t buf[260];
    if (qrvmcomn_get_net_addr_list(buf, 260) != KST_OK) return KST_E_FAIL;
    *out = buf;
    return KST_OK;
  };
  s.isDialUpLogon = [] { return int(qrvmcomn_is_dialup_network_logon()); };
  s.createGuid = [](std::wstring* out) {
    wchar_t buf[QRVMCOMN_GUID_CHARS + 1];
    if (!qrvmcomn_create_guid(0, buf, QRVMCOMN_GUID_CHARS + 1)) return false;
    *out = buf;
    return true;
  };
  return s;
}

}  // namespace

AgentSystem& agent_System() {
  static AgentSystem s = Defaults();
  return s;
}

void agent_ResetSystem() { agent_System() = Defaults(); }

int32_t agent_ServicePackNumber(const std::wstring& text) {
  // "Service Pack 3" has its first digit at index 13, so "3" is converted.
  for (size_t i = 0; i < text.size(); ++i) {
    if (iswdigit(text[i])) return text_ToInt(std::wstring_view(text).substr(i));
  }
  return 0;
}
