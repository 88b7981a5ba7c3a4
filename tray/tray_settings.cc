/*
 * Collects the tray's settings from Agent.ini and the registry, read afresh at each call with
 * nothing cached. Failures are not reported in detail: ini values fall back to 0 or empty, and
 * registry values become empty strings.
 */
#include "tray/tray_settings.h"

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"

namespace {

constexpr uint32_t kValueBytes = 520;  // the registry values the dialogs show

// A missing key, a missing value and a failed read all give an empty string, so callers cannot
// tell them apart.
std::wstring ReadString(const std::wstring& keyPath, const wchar_t* name) {
  RegKey key;
  if (reg_OpenKey(REG_HKLM, keyPath, &key) != KST_OK) return {};
  std::wstring v;
  KstStatus s = reg_GetString(&key, name, &v, kValueBytes);
  reg_CloseKey(&key);
  return s == KST_OK ? v : std::wstring();
}

}  // namespace

TraySettings traysettings_Read(const std::string& dir) {
  TraySettings t;
  std::wstring ini = text_Utf8ToWide(dir) + L"/Agent.ini";
  t.bShowAgentUI = qrvmcomn_GetProfileInt(L"Agent", L"ShowAgentUI", 0, ini.c_str()) != 0;
  t.nPropsRefreshInterval = qrvmcomn_GetProfileInt(L"Agent", L"PropsRefreshInterval", 0, ini.c_str());
  t.nNetMsgInterval =
      qrvmcomn_GetProfileInt(L"Network", L"CheckNetworkMessageInterval", 0, ini.c_str());
  wchar_t id[260] = {0};
  qrvmcomn_GetProfileStringW(L"Agent", L"SoftwareID", L"", id, 260, ini.c_str());
  t.szSoftwareID = id;
  return t;
}

std::wstring traysettings_AgentGuid() { return ReadString(TRAY_AGENT_REG_KEY, L"AgentGUID"); }

bool traysettings_AgentVersion(const std::wstring& softwareId, std::wstring* out) {
  // An empty id would leave a path that ends in a backslash and names no plugin.
  if (softwareId.empty()) return false;
  std::wstring v = ReadString(std::wstring(TRAY_PLUGIN_ROOT_KEY) + L"\\" + softwareId, L"Version");
  // An empty version counts as unreadable; *out is written only on success.
  if (v.empty()) return false;
  *out = v;
  return true;
}
