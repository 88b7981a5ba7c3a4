// kstself: the agent's own product plugin. The server's policy for the agent's Software ID
// reaches the agent through it: its policy call writes the agent's settings into Agent.ini,
// where the service reads them back, and its properties call reports a few of them (the
// intervals in minutes). It speaks the wide interface and runs no tasks.
#include <cwchar>
#include <string>

#include "common/text.h"
#include "kestrane/plugin.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"

KSPLUGIN_VERSION("2.0.0.0");

namespace {

constexpr const wchar_t* kAgentKey = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* kPluginsKey = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";
constexpr int32_t kRoom = 260;               // a value with its terminator
constexpr uint32_t kRegBytes = 259 * 2 + 2;  // a registry text of up to 259 characters

bool ReadRegText(const RegKey* key, const wchar_t* name, std::wstring* out) {
  return reg_GetString(key, name, out, kRegBytes) == KST_OK;
}

std::wstring IniText(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
  wchar_t buf[kRoom] = {};
  if (qrvmcomn_GetProfileStringW(section, key, L"", buf, kRoom, ini.c_str()) < 0) buf[0] = 0;
  return buf;
}

// The leading decimal digits of a text as seconds, in whole minutes; 0 when there are none.
int32_t Minutes(const std::wstring& text) {
  int64_t v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    v = v * 10 + (c - L'0');
    if (v > INT32_MAX) return INT32_MAX / 60;
  }
  return static_cast<int32_t>(v / 60);
}

int32_t SetText(KsSetPropertyW set, const wchar_t* id, const wchar_t* key, const std::wstring& value) {
  return set(id, L"General", key, value.c_str(), KSPLUGIN_TYPE_STRING, static_cast<int32_t>(value.size() + 1));
}

// The policy values written into Agent.ini unchanged: policy section, key, Agent.ini section.
struct Applied {
  const wchar_t* szPolicySection;
  const wchar_t* szKey;
  const wchar_t* szIniSection;
};
constexpr Applied kApplied[] = {
    {L"General", L"PropsRefreshInterval", L"Agent"},
    {L"General", L"ShowAgentUI", L"Agent"},
    {L"General", L"ShowRebootUI", L"Agent"},
    {L"General", L"RebootTimeOut", L"Agent"},
    {L"Network", L"CheckNetworkMessageInterval", L"Network"},
    {L"Network", L"NetworkServerTimeout", L"Network"},
    {L"Network", L"bEnableAgentPing", L"Network"},
};

}  // namespace

KSPLUGIN_EXPORT int32_t KSPLUGIN_IsInterfaceUnicode(void) { return 1; }
KSPLUGIN_EXPORT int32_t KSPLUGIN_IsSoftwareInstalled(void) { return 1; }

KSPLUGIN_EXPORT int32_t KSPLUGIN_GetPropertiesW(const wchar_t* id, KsSetPropertyW set) {
  if (!id || !set) return 0;
  RegKey agent;
  std::wstring dir, guid;
  if (reg_OpenKey(REG_HKLM, kAgentKey, &agent) != KST_OK || !ReadRegText(&agent, L"Installed Path", &dir))
    return 0;
  SetText(set, id, L"szInstallDir", dir);
  const std::wstring ini = dir + L"/Agent.ini";
  if (!ReadRegText(&agent, L"AgentGUID", &guid)) return 0;
  SetText(set, id, L"AgentGUID", guid);
  reg_CloseKey(&agent);

  RegKey own;
  if (reg_OpenKey(REG_HKLM, std::wstring(kPluginsKey) + L"\\" + id, &own) != KST_OK) return 0;
  std::wstring version;
  if (!ReadRegText(&own, L"Version", &version)) version = L"1.0.0";
  SetText(set, id, L"szProductVer", version);
  for (const wchar_t* key : {L"ShowAgentUI", L"ShowRebootUI", L"RebootTimeOut"})
    SetText(set, id, key, IniText(ini, L"Agent", key));
  int32_t refresh = Minutes(IniText(ini, L"Agent", L"PropsRefreshInterval"));
  int32_t comm = Minutes(IniText(ini, L"Network", L"CheckNetworkMessageInterval"));
  set(id, L"General", L"PropsRefreshInterval", &refresh, KSPLUGIN_TYPE_INT32, sizeof refresh);
  set(id, L"General", L"CheckNetworkMessageInterval", &comm, KSPLUGIN_TYPE_INT32, sizeof comm);
  reg_CloseKey(&own);
  return 1;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforcePolicyW(const wchar_t* id, KsGetPolicyValueW get) {
  if (!id || !get) return 0;
  RegKey agent;
  std::wstring dir;
  if (reg_OpenKey(REG_HKLM, kAgentKey, &agent) != KST_OK || !ReadRegText(&agent, L"Installed Path", &dir))
    return 0;
  const std::wstring ini = dir + L"/Agent.ini";
  const std::wstring policy = dir + L"/AgentDB/Policy/Policy.ini";
  for (const Applied& a : kApplied) {
    wchar_t buf[kRoom] = {};
    int32_t size = kRoom;
    // The callback gives a missing value as empty text: that leaves Agent.ini as it is, and so
    // does a value too long for its room, which would otherwise be written cut.
    if (!get(id, a.szPolicySection, a.szKey, buf, KSPLUGIN_TYPE_STRING, &size) || !buf[0] || size > kRoom)
      continue;
    kst_ignore(KstStatus(qrvmcomn_WriteProfileStringW(a.szIniSection, a.szKey, buf, ini.c_str())),
               "a value not written leaves the previous one");
  }
  int32_t clear = 0, size = sizeof clear;
  if (get(id, L"General", L"ClearRetryInstallFlag", &clear, KSPLUGIN_TYPE_INT32, &size) && clear != 0) {
    // Every product the policy names but the agent's own gets its retry flag cleared.
    for (int n = 1;; ++n) {
      const std::wstring key = L"ID" + std::to_wstring(n);
      const std::wstring product = IniText(policy, L"SoftwareID", key.c_str());
      if (product.empty()) break;
      if (text_EqualNoCase(product, id)) continue;
      kst_ignore(reg_SetDword(&agent, product, 0), "a flag not cleared stays as it was");
    }
  }
  reg_CloseKey(&agent);
  return 1;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforceTaskW(const wchar_t*, const wchar_t*, KsGetTaskSettingW, uint32_t*) {
  return 1;
}
