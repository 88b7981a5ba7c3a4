// agent_LoadConfig, agent_LoadIntervals and agent_GetIniInt.
#include "service/core/agent_config.h"

#include <cctype>
#include <cstring>
#include <string>

#include "common/text.h"
#include "libs/comn/files.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/comm/asspipe_keys.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_paths.h"
#include "service/core/agent_system.h"
#include "service/core/agent_tasks.h"
#include "service/core/agentlog.h"
#include "service/events/evt_upload.h"
#include "service/deploy/deploy_ageing.h"
#include "service/policy/policy_enforce.h"
#include "service/policy/policy_store.h"

namespace {

// Reads into a buffer of 260 characters, terminator included. A missing key yields `def`, so each
// caller picks a default that it can tell from a usable value or convert to one.
std::wstring ReadIni(const wchar_t* section, const wchar_t* key, const wchar_t* def) {
  wchar_t buf[260] = {0};
  qrvmcomn_GetProfileStringW(section, key, def, buf, 260, g_szAgentIniPath.c_str());
  return buf;
}

// Failures are ignored in both branches, so `LoadSteps` carries on even if a folder could not be
// made.
void MakeDir(const std::wstring& path, bool bParents) {
  if (bParents) kst_ignore(qrvmcomn_MakeRecursiveDirectoryW((path + L"/").c_str()), "the directory's users report one they cannot use");
  else kst_ignore(pfile_CreateDir(text_WideToUtf8(path)), "one level; an existing one is no failure");
}

// The order matters: the other paths are built from `g_szInstallDir`, and the policy path also
// from `g_szAgentDBDir`. It only computes strings, so `agent_GetIniInt` can call it before
// `LoadSteps` has run.
void SetLayout() {
  g_szInstallDir = text_Utf8ToWide(agent_ProgramDir());
  g_szAgentIniPath = g_szInstallDir + L"/Agent.ini";
  g_szUnpackDir = g_szInstallDir + L"/AgUnpack";
  g_szArchiveDir = g_szInstallDir + L"/AgArchv";
  g_szAgentDBDir = g_szInstallDir + L"/AgentDB";
  g_szPolicyIniPath = g_szAgentDBDir + L"/Policy/Policy.ini";
  g_szHistoryLogPath = g_szInstallDir + L"/history.log";
}

// Steps 5 and 6: the stored GUID, or a new one for a new installation. Only a key or value
// that is not there means new: a store that cannot be read must not cost the agent its keys.
KstStatus LoadOrMakeGuid() {
  RegKey key;
  std::wstring guid;
  KstStatus r = reg_OpenKey(REG_HKLM, AGENT_REG_KEY, &key);
  if (r == KST_OK) r = reg_GetString(&key, L"AgentGUID", &guid, 2000);
  // A value that is there but empty falls through with `KST_OK` and is treated like a missing one,
  // so a new GUID is made.
  if (r == KST_OK && !guid.empty()) {
    g_szAgentGUID = guid.substr(0, 999);
    return KST_OK;
  }
  // This has to return before the key generation below, or a passing read error would replace the
  // keys of an installed agent.
  if (r != KST_OK && r != KST_E_NOT_FOUND) {
    agent_LogRegistryFailure();
    return KST_E_FAIL;
  }
  // The keys come before the GUID is stored. If either step fails, the registry still has no GUID,
  // and the next start goes through the whole branch again.
  if (kst_failed(asspipe_GenerateKeys())) {
    agentlog_Info(agentlog_GetText(4).c_str());
    return KST_E_FAIL;
  }
  g_bNewAgent = 1;
  if (!agent_System().createGuid(&guid)) {
    agentlog_Info(agentlog_GetText(5).c_str());
    return KST_E_FAIL;
  }
  RegKey wkey;
  if (reg_CreateKey(REG_HKLM, AGENT_REG_KEY, &wkey) != KST_OK ||
      reg_SetString(&wkey, L"AgentGUID", guid) != KST_OK)
    return KST_E_FAIL;
  // Set only after the registry write succeeded, so the service does not run under a GUID that the
  // next start would not find.
  g_szAgentGUID = guid;
  // The secure pipe does not exist yet at start-up; its set-up passes the GUID itself.
  return KST_OK;
}

// A temporary file of the agent's own replace-by-rename ("Props.ini.Ab12Cd": one of its file
// names, a dot and six letters or digits) that a kill left behind.
bool IsStaleTemp(const std::string& name) {
  // Eight is the shortest possible match: one character, the dot and six more. "Props.ini.Ab12Cd"
  // has 16 characters, so the dot is expected at index 9 and the base is "Props.ini".
  // "Props.ini.old" fails here, as its seventh character from the end is an "i".
  if (name.size() < 8 || name[name.size() - 7] != '.') return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  std::string base = name.substr(0, name.size() - 7);
  for (const char* ext : {".ini", ".tsk", ".bin", ".htm", ".log", ".status"}) {
    size_t n = strlen(ext);
    // The base must be longer than the extension, so ".ini.Ab12Cd" does not count as a leftover.
    if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Looks at one folder without its subfolders. A folder that cannot be listed, as on a first start,
// is skipped silently.
void RemoveStaleTemps(const std::string& dir) {
  PFileFindData fd;
  PFileFind* h = nullptr;
  if (pfile_FindFirst(dir + "/*", &h, &fd) != KST_OK) return;
  PFileFindPtr owner(h);
  do {
    if (!(fd.nAttributes & PFILE_ATTR_DIRECTORY) && IsStaleTemp(fd.szName))
      kst_ignore(pfile_Delete(dir + "/" + fd.szName), "one that cannot go now goes at a later start");
  } while (pfile_FindNext(h, &fd) == KST_OK);
}

// Later steps use what earlier ones set: the paths come first, and `AgentSoftwareID` must be known
// before the policy section can be named. A failing step returns at once and leaves the globals
// set so far as they are, including a GUID already stored.
KstStatus LoadSteps() {
  SetLayout();
  // Before anything reads or writes these folders: no other agent runs (the instance lock).
  for (const std::wstring& d : {g_szInstallDir, g_szAgentDBDir + L"/Policy", g_szAgentDBDir + L"/Task",
                                g_szAgentDBDir + L"/Log"})
    RemoveStaleTemps(text_WideToUtf8(d));
  MakeDir(g_szUnpackDir, false);
  MakeDir(g_szArchiveDir, false);
  MakeDir(g_szAgentDBDir + L"/Task", true);
  MakeDir(g_szAgentDBDir + L"/Policy", true);
  MakeDir(g_szAgentDBDir + L"/Data", true);

  std::wstring name;
  AgentOsVersion ver;
  // The platform name is required, while an unreadable version only falls back to a default
  // `AgentOsVersion`.
  if (agent_System().getPlatformName(&name) != KST_OK) return KST_E_FAIL;
  if (agent_System().getOsVersion(&ver) != KST_OK) ver = AgentOsVersion();
  wchar_t platform[260];
  // Cutting the name to 200 characters keeps the text within the buffer: three numbers of at most
  // 11 characters, three colons and the terminator bring it to 237. Version 6.1 with "Service Pack
  // 3a" gives "Linux:6:1:3".
  swprintf(platform, 260, L"%ls:%d:%d:%d", name.substr(0, 200).c_str(), int(ver.nMajor),
           int(ver.nMinor), int(agent_ServicePackNumber(ver.szServicePack)));
  g_szPlatform = platform;

  std::wstring computer;
  if (agent_System().getComputerName(&computer) != KST_OK) return KST_E_FAIL;
  g_szComputerName = computer.substr(0, 127);

  if (LoadOrMakeGuid() != KST_OK) return KST_E_FAIL;

  AgentSoftwareID = ReadIni(L"Agent", L"SoftwareID", L"");
  if (AgentSoftwareID.empty()) return KST_E_FAIL;

  // For the ID "KSTAGENT1000" the section is "KSTAGENT1000\Events". A missing value reads as 0.
  std::wstring events = AgentSoftwareID + L"\\Events";
  const wchar_t* plc = g_szPolicyIniPath.c_str();
  g_bEventTriggerEnabled = qrvmcomn_GetProfileInt(events.c_str(), L"AgPlcyEnableEventTrigger", 0, plc);
  g_nMaxEventsPerTrigger = qrvmcomn_GetProfileInt(events.c_str(), L"AgPlcyMaxEventsPerTrigger", 0, plc);
  g_nEventTriggerDelayMins =
      qrvmcomn_GetProfileInt(events.c_str(), L"AgPlcyEventTriggerDelayMins", 0, plc);

  agent_LoadIntervals();

  if (kst_failed(deploy_AgePackages()) || kst_failed(deploy_ResetHistory())) return KST_E_FAIL;
  if (kst_failed(policy_LoadStore())) return KST_E_FAIL;
  // No part list yet (a new agent): no policy until the server sends one, not a failed start.
  if (KstStatus st = policy_BuildMerged(); kst_failed(st) && st != KST_E_NOT_FOUND) return KST_E_FAIL;
  agent_WireTasks();
  agent_LoadTaskStore();
  return KST_OK;
}

}  // namespace

// Builds the layout on first use, so it also works before `agent_LoadConfig`. A missing key and a
// stored 0 give the same result.
int32_t agent_GetIniInt(const wchar_t* section, const wchar_t* key) {
  if (g_szAgentIniPath.empty()) SetLayout();
  return text_ToInt(ReadIni(section, key, L"NULL"));
}

// Both due times restart from now on each call, even if no interval changed. `g_bIntervalChanged`
// is only raised here, never cleared. The communication interval is stored as read, zero and
// negative values included, while a policy interval of 0 or less becomes 7200.
void agent_LoadIntervals() {
  int32_t comm = agent_GetIniInt(L"Network", L"CheckNetworkMessageInterval");
  if (comm != g_nCommInterval.load()) {
    g_nCommInterval = comm;
    g_bIntervalChanged = 1;
  }
  int32_t policy = agent_GetIniInt(L"Agent", L"PropsRefreshInterval");
  g_nPolicyInterval = policy <= 0 ? AGENT_DEFAULT_POLICY_INTERVAL : policy;
  int64_t now = agent_Now();
  g_tNextPolicy = now + g_nPolicyInterval.load();
  g_tNextComm = now + g_nCommInterval.load();
}

// Message 0x55 is logged for whichever step failed, after any more specific message the step wrote
// itself.
KstStatus agent_LoadConfig() {
  if (LoadSteps() == KST_OK) return KST_OK;
  agentlog_Error(agentlog_GetText(0x55).c_str());
  return KST_E_FAIL;
}

void agent_LogRegistryFailure() {
  std::wstring store = text_Utf8ToWide(reg_GetStorePath());
  std::wstring why = text_Utf8ToWide(reg_LastErrorText());
  agentlog_Error(agentlog_GetText(0x90).c_str(), store.c_str(), why.c_str());
}

// Each digit shifts the value by four bits: "{ab-" gives 10, then 10 * 16 + 11 = 171, and the dash
// ends the loop. With more than eight digits only the last eight count, as the unsigned value
// wraps.
uint32_t agent_GuidSeed(const std::wstring& guid) {
  uint32_t v = 0;
  size_t i = guid.find(L'{');
  if (i == std::wstring::npos) return 0;
  for (++i; i < guid.size(); ++i) {
    wchar_t c = guid[i];
    int d = c >= L'0' && c <= L'9' ? c - L'0'
            : c >= L'a' && c <= L'f' ? c - L'a' + 10
            : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + uint32_t(d);
  }
  return v;
}
