#include "service/core/agent_system.h"

#include <cwctype>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "platform/machine.h"
#include "platform/net.h"

namespace {

AgentSystem Defaults() {
  AgentSystem s;
  s.getPlatformName = [](std::wstring* out) {
    MachineOsInfo os;
    if (machine_GetOsInfo(&os) != KST_OK) return KST_E_FAIL;
    *out = L"Linux";
    return KST_OK;
  };
  s.getOsVersion = [](AgentOsVersion* out) {
    MachineOsInfo os;
    KstStatus r = machine_GetOsInfo(&os);
    if (r != KST_OK) return r;
    out->nMajor = os.nMajor;
    out->nMinor = os.nMinor;
    out->szServicePack = os.szServicePack;
    return KST_OK;
  };
  s.getComputerName = [](std::wstring* out) { return machine_GetComputerName(out); };
  s.getNetAddrList = [](std::wstring* out) {
    std::vector<std::wstring> macs;
    KstStatus r = net_GetMacAddresses(&macs);
    if (r != KST_OK) return r;
    out->clear();
    for (const auto& m : macs) {
      if (!out->empty()) *out += L";";
      *out += m;
    }
    return KST_OK;
  };
  s.isDialUpLogon = [] { return net_IsDialUpLogon() ? 1 : 0; };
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
  for (size_t i = 0; i < text.size(); ++i) {
    if (iswdigit(text[i])) return text_ToInt(std::wstring_view(text).substr(i));
  }
  return 0;
}
