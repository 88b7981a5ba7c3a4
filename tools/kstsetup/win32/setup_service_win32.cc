// The installer's service and autostart operations on Windows: the agent's service
// "QRVMAGENT32" and the push-install service "QRVMServInst" through the service manager
// (platform/svcmgr.h), and the Run key's values "QrvmAgent_UI" and "QrvmAgent_Service" of
// HKLM\Software\Microsoft\Windows\CurrentVersion\Run in place of autostart entries. The unit
// names of setup_settings.h stand for the two services.
#include "common/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/svcmgr.h"
#include "platform/thread.h"
#include "tools/kstsetup/setup_service.h"

namespace {

constexpr uint32_t kCommandWaitMs = 60000;
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring ServiceName(const std::string& unit) {
  if (unit == SETUP_AGENT_UNIT) return L"QRVMAGENT32";
  if (unit == SETUP_PUSH_UNIT) return L"QRVMServInst";
  return text_Utf8ToWide(unit);
}

std::wstring WindowsPath(const std::string& path) {
  std::wstring w = text_Utf8ToWide(path);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

}  // namespace

std::string setup_ServiceState(const SetupSettings&, const std::string& unit) {
  switch (pscm_State(ServiceName(unit))) {
    case PSCM_NO_SERVICE: return "";
    case PSCM_STOPPED: return "inactive";
    case PSCM_START_PENDING: return "activating";
    case PSCM_STOP_PENDING: return "deactivating";
    default: return "active";  // running, or paused and its pending states
  }
}

bool setup_ServiceExists(const SetupSettings&, const std::string& unit) {
  return pscm_State(ServiceName(unit)) != PSCM_NO_SERVICE;
}

bool setup_StopService(const SetupSettings&, const std::string& unit) {
  std::wstring name = ServiceName(unit);
  uint32_t st = pscm_State(name);
  if (st == PSCM_NO_SERVICE || st == PSCM_STOPPED) return true;
  if (pscm_SendStop(name) != KST_OK) return false;
  // One second, then a second more while it stops, at most 10 checks.
  for (int i = 0; i < 10; ++i) {
    pthr_SleepMs(1000);
    st = pscm_State(name);
    if (st != PSCM_STOP_PENDING) break;
  }
  return st == PSCM_STOPPED || st == PSCM_NO_SERVICE;
}

bool setup_DeleteService(const SetupSettings&, const std::string& unit) {
  return pscm_Delete(ServiceName(unit)) == KST_OK;
}

bool setup_CreateService(const SetupSettings& s, const std::string& kstsvcPath) {
  PScmService svc;
  svc.szName = ServiceName(SETUP_AGENT_UNIT);
  svc.szDisplayName = s.szServiceDisplayName;
  svc.szDescription = s.szServiceDescription;
  svc.szCommandLine = L"\"" + WindowsPath(kstsvcPath) + L"\"";
  svc.bAutoStart = true;
  svc.bInteractive = true;
  return pscm_Create(svc) == KST_OK;
}

bool setup_StartService(const SetupSettings&, const std::string& unit) {
  return pscm_Start(ServiceName(unit)) == KST_OK;
}

bool setup_RunProgram(const std::vector<std::string>& argv) {
  std::vector<std::wstring> all;
  for (const auto& a : argv) all.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  if (all.empty() || pproc_BuildCommandLine(all, &cmd) != KST_OK) return false;
  PStartOptions opt;
  opt.bHidden = true;
  PProcess p;
  if (pproc_Start(cmd, opt, &p) != KST_OK) return false;
  if (pproc_Wait(p, kCommandWaitMs) != KST_OK) {
    kst_ignore(pproc_Terminate(p), "a program past its time is ended");
    return false;
  }
  uint32_t code = 1;
  return pproc_GetExitCode(p, &code) == KST_OK && code == 0;
}

bool setup_StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::wstring> all = {WindowsPath(path)};
  for (const auto& a : args) all.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  if (pproc_BuildCommandLine(all, &cmd) != KST_OK) return false;
  PStartOptions opt;
  PProcess p;
  if (pproc_Start(cmd, opt, &p) != KST_OK) return false;
  pproc_Close(p);
  return true;
}

std::string setup_AutostartPath(const SetupSettings&, const std::string& name) {
  return "HKLM\\" + text_WideToUtf8(kRunKey) + "\\" + name;
}

// The Run key's value: the program's full path in double quotes. bCreateDir: create the key
// when it is missing (the 95 family); the NT family only opens it.
bool setup_WriteAutostart(const SetupSettings&, const std::string& name, const std::string& program,
                          const std::string&, bool bCreateDir) {
  RegKey k;
  KstStatus s = reg_OpenKey(REG_HKLM, kRunKey, &k);
  if (s != KST_OK && bCreateDir) s = reg_CreateKey(REG_HKLM, kRunKey, &k);
  if (s != KST_OK) return false;
  return reg_SetString(&k, text_Utf8ToWide(name), L"\"" + WindowsPath(program) + L"\"") == KST_OK &&
         reg_FlushKey(&k) == KST_OK;
}

void setup_DeleteAutostart(const SetupSettings&, const std::string& name) {
  RegKey k;
  if (reg_OpenKey(REG_HKLM, kRunKey, &k) != KST_OK) return;
  kst_ignore(reg_DeleteValue(&k, text_Utf8ToWide(name)), "a missing value is what removal wants");
}

bool setup_RunCommandLine(const std::string& cmdline) {
  std::vector<std::string> argv;
  for (const std::wstring& a : pproc_SplitCommandLine(text_Utf8ToWide(cmdline))) argv.push_back(text_WideToUtf8(a));
  return !argv.empty() && setup_RunProgram(argv);
}
