// The install and remove commands: the unit file in the unit directory and the service
// manager's control program, run without a shell.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/thread.h"
#include "service/core/agentlog.h"
#include "service/core/service_control.h"

namespace {

constexpr uint32_t kCommandWaitMs = 60000;

std::string UnitDir() {
  const char* d = getenv("KST_UNIT_DIR");
  return d && *d ? d : SERVICE_DEFAULT_UNIT_DIR;
}

std::string Systemctl() {
  const char* s = getenv("KST_SYSTEMCTL");
  return s && *s ? s : "systemctl";
}

// A value as the unit file syntax reads it back: quoted, with the specifier and variable
// characters doubled.
std::string QuoteUnitValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// Runs the control program with args; true when it ended with code 0.
bool RunSystemctl(const std::vector<std::wstring>& args) {
  std::vector<std::wstring> all = {text_Utf8ToWide(Systemctl())};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd;
  std::wstring what = L"systemctl";
  for (const auto& a : args) what += L" " + a;
  if (pproc_BuildCommandLine(all, &cmd) != KST_OK) {
    service_SetLastError(SERVICE_ERROR_NOT_FOUND, L"The service manager's program cannot be named.");
    return false;
  }
  PStartOptions opt;
  opt.bHidden = true;
  PProcess p;
  KstStatus r = pproc_Start(cmd, opt, &p);
  if (r != KST_OK) {
    service_SetLastError(r == KST_E_ACCESS_DENIED ? SERVICE_ERROR_ACCESS_DENIED : SERVICE_ERROR_NOT_FOUND,
                         L"The service manager's program could not be started.");
    return false;
  }
  uint32_t code = 0;
  if (pproc_Wait(p, kCommandWaitMs) != KST_OK) {
    kst_ignore(pproc_Terminate(p), "reported as not ended either way");
    service_SetLastError(SERVICE_ERROR_GEN_FAILURE, what + L" did not end.");
    return false;
  }
  kst_ignore(pproc_GetExitCode(p, &code), "cannot fail after the wait above");
  if (code != 0) {
    service_SetLastError(code, what + L" failed with exit code " + std::to_wstring(code) + L".");
    return false;
  }
  return true;
}

// The unit's ActiveState ("active", "deactivating", "inactive", ...); false when the query failed.
bool QueryState(std::string* state) {
  std::string out;
  int code = -1;
  if (psvc_RunCapture({Systemctl(), "show", "-p", "ActiveState", SERVICE_UNIT_NAME}, kCommandWaitMs,
                      &out, &code) != KST_OK ||
      code != 0)
    return false;
  std::string_view v = text_Trim(std::string_view(out));
  if (v.rfind("ActiveState=", 0) == 0) v.remove_prefix(12);
  *state = std::string(v);
  return true;
}

bool IsStopped(const std::string& state) { return state == "inactive" || state == "failed"; }

bool ManagerReachable() {
  if (pfile_IsDirectory(UnitDir())) return true;
  service_SetLastError(SERVICE_ERROR_NOT_FOUND,
                       L"The unit directory " + text_Utf8ToWide(UnitDir()) + L" does not exist.");
  agentlog_Error(agentlog_GetText(0x47).c_str(), service_GetLastErrorText().c_str());
  return false;
}

bool UnitExists() {
  if (pfile_Exists(service_UnitPath())) return true;
  service_SetLastError(SERVICE_ERROR_DOES_NOT_EXIST, L"The service's unit does not exist.");
  agentlog_Error(agentlog_GetText(0x4D).c_str(), service_GetLastErrorText().c_str());
  return false;
}

// Step 3 of the remove command: the stop control and the wait while the unit stops.
void StopUnit() {
  std::string state;
  if (!QueryState(&state) || IsStopped(state)) return;  // refused: it does not run
  if (!RunSystemctl({L"stop", L"--no-block", text_Utf8ToWide(SERVICE_UNIT_NAME)})) return;
  agentlog_Info(agentlog_GetText(0x48).c_str(), SERVICE_DISPLAY_NAME);
  do {
    pthr_SleepMs(1000);
  } while (QueryState(&state) && state == "deactivating");
  if (IsStopped(state)) agentlog_Info(agentlog_GetText(0x49).c_str(), SERVICE_DISPLAY_NAME);
  else agentlog_Error(agentlog_GetText(0x4A).c_str(), SERVICE_DISPLAY_NAME);
}

}  // namespace

std::string service_UnitPath() { return UnitDir() + "/" + SERVICE_UNIT_NAME; }

std::string service_UnitText(const std::string& programPath) {
  std::string desc = text_WideToUtf8(SERVICE_DISPLAY_NAME);
  std::string dir = programPath.substr(0, programPath.rfind('/'));
  // The hardening a root agent that installs software can still have: it must write anywhere
  // (packages install into /usr, /etc, /opt), start setuid installers, and reach the network
  // and the local sockets, so the file system, privileges and namespaces stay open; the
  // kernel, the clock, the control groups and foreign system-call ABIs are closed to it.
  return "[Unit]\n"
         "Description=" + desc + "\n"
         "Documentation=" + QuoteUnitValue("file:" + dir + "/docs/admin.md") + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         // Back-off: at most 5 failed starts in 10 minutes, 10 s apart.
         "StartLimitIntervalSec=600\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + QuoteUnitValue(programPath) + "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "RuntimeDirectory=kstagent\n"
         "RuntimeDirectoryMode=0755\n"
         // The installer's lock lives there too and must outlive a stop of the service; the
         // agent's removal deletes the directory.
         "RuntimeDirectoryPreserve=yes\n"
         "StateDirectory=kstagent\n"
         "StateDirectoryMode=0700\n"
         "SyslogIdentifier=" + std::string(SERVICE_NAME) + "\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "LockPersonality=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @raw-io @reboot @swap\n"
         "SystemCallErrorNumber=EPERM\n"
         "CapabilityBoundingSet=~CAP_SYS_PTRACE CAP_SYS_RAWIO CAP_SYS_MODULE CAP_SYS_TIME "
         "CAP_SYS_BOOT CAP_AUDIT_CONTROL CAP_AUDIT_READ CAP_AUDIT_WRITE CAP_MAC_ADMIN "
         "CAP_MAC_OVERRIDE CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_SYSLOG CAP_LINUX_IMMUTABLE\n"
         "PrivateTmp=yes\n"
         "UMask=0022\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void service_Install() {
  std::string path = pproc_ProgramPath();
  if (path.empty() || path.size() > 512 || path.find('\n') != std::string::npos) {
    service_SetLastError(SERVICE_ERROR_NOT_FOUND, L"The program's own path cannot be used.");
    agentlog_Error(agentlog_GetText(0x58).c_str(), SERVICE_DISPLAY_NAME,
                   service_GetLastErrorText().c_str());
    return;
  }
  if (!ManagerReachable()) return;
  std::string unit = service_UnitPath();
  if (pfile_Exists(unit)) {
    service_SetLastError(SERVICE_ERROR_SERVICE_EXISTS, L"The service exists already.");
    agentlog_Error(agentlog_GetText(0x46).c_str(), service_GetLastErrorText().c_str());
    return;
  }
  KstStatus w = pfile_ReplaceAtomic(unit, service_UnitText(path));
  if (w != KST_OK) {
    service_SetLastError(w == KST_E_ACCESS_DENIED ? SERVICE_ERROR_ACCESS_DENIED : SERVICE_ERROR_GEN_FAILURE,
                         L"The unit file could not be written.");
    agentlog_Error(agentlog_GetText(0x46).c_str(), service_GetLastErrorText().c_str());
    return;
  }
  if (!RunSystemctl({L"daemon-reload"})) {
    kst_ignore(pfile_Delete(unit), "the manager was not told: leave no half-made service");
    agentlog_Error(agentlog_GetText(0x46).c_str(), service_GetLastErrorText().c_str());
    return;
  }
  agentlog_Info(agentlog_GetText(0x45).c_str(), SERVICE_DISPLAY_NAME);
}

void service_Stop() {
  if (!ManagerReachable() || !UnitExists()) return;
  StopUnit();
}

void service_Remove() {
  if (!ManagerReachable() || !UnitExists()) return;
  StopUnit();
  KstStatus d = pfile_Delete(service_UnitPath());
  if (d != KST_OK) {
    service_SetLastError(d == KST_E_ACCESS_DENIED ? SERVICE_ERROR_ACCESS_DENIED : SERVICE_ERROR_GEN_FAILURE,
                         L"The unit file could not be deleted.");
    agentlog_Error(agentlog_GetText(0x4C).c_str(), service_GetLastErrorText().c_str());
    return;
  }
  if (!RunSystemctl({L"daemon-reload"})) {
    agentlog_Error(agentlog_GetText(0x4C).c_str(), service_GetLastErrorText().c_str());
    return;
  }
  agentlog_Info(agentlog_GetText(0x4B).c_str(), SERVICE_DISPLAY_NAME);
}
