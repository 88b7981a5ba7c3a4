// Status reports, the control handler, the service's main function and the event log entries.
#include "service/core/service_control.h"

#include <cstdio>
#include <mutex>

#include "platform/eventlog.h"
#include "platform/service.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_run.h"

namespace {

// Guards ServiceStatus and g_nCheckPoint.
std::mutex g_muStatus;
ServiceStatusRecord ServiceStatus;
uint32_t g_nCheckPoint = 1;  // never reset: the checkpoints of one run keep rising

thread_local uint32_t t_nLastError = 0;
thread_local std::wstring t_szLastErrorText;

const char* StateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_RUNNING: return "running";
    default: return "unknown";
  }
}

}  // namespace

std::string service_FormatNotify(const ServiceStatusRecord& s) {
  std::string text;
  char buf[160];
  if (s.dwCurrentState == SERVICE_RUNNING) text += "READY=1\n";
  if (s.dwCurrentState == SERVICE_STOP_PENDING) text += "STOPPING=1\n";
  if ((s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING) &&
      s.dwWaitHint) {
    // The hint is in milliseconds and the message takes microseconds: 20000 becomes 20000000. The
    // 64-bit factor keeps a large hint from wrapping.
    snprintf(buf, sizeof buf, "EXTEND_TIMEOUT_USEC=%llu\n",
             (unsigned long long)s.dwWaitHint * 1000ull);
    text += buf;
  }
  // Running is told in words (the status publication adds the contacts); the other states
  // keep their checkpoints, which tell a slow start or stop from a hung one.
  if (s.dwCurrentState == SERVICE_RUNNING) return text + "STATUS=running";
  snprintf(buf, sizeof buf, "STATUS=%s state=%u checkpoint=%u wait=%u exit=%u",
           StateName(s.dwCurrentState), s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint,
           s.dwWin32ExitCode);
  text += buf;
  return text;
}

int service_ReportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  if (g_bRunAsExe) return 1;
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_muStatus);
    ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    ServiceStatus.dwCurrentState = state;
    ServiceStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    ServiceStatus.dwWin32ExitCode = exitCode;
    ServiceStatus.dwWaitHint = waitHint;
    // Only pending reports take a number, so a first start, running and stop give 1, 0 and 2.
    ServiceStatus.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_nCheckPoint++;
    // Formatted under the lock so the text matches this report; the send and the failure path run
    // with the lock released.
    text = service_FormatNotify(ServiceStatus);
  }
  if (psvc_Notify(text) != KST_OK) {
    // Must come before service_LogError, which reads the thread's last error and stores it as the
    // exit code.
    service_SetLastError(SERVICE_ERROR_NOT_ACTIVE, L"The service manager did not take the report.");
    service_LogError(L"SetServiceStatus");
    return 0;
  }
  return 1;
}

ServiceStatusRecord service_CurrentStatus() {
  std::lock_guard<std::mutex> g(g_muStatus);
  return ServiceStatus;
}

// The agent runs only if the start-pending report went out, and it gets a callback for reporting
// running. Stopped is reported in either case, with the exit code service_LogError may have set,
// for example 1062 after a failed start report.
void service_Main(int argc, wchar_t** argv) {
  g_bServiceMode = true;
  {
    std::lock_guard<std::mutex> g(g_muStatus);
    ServiceStatus.dwServiceSpecificExitCode = 0;
    ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  if (service_ReportStatus(SERVICE_START_PENDING, 0, SERVICE_START_WAIT_HINT))
    agent_Run(argc, argv, [] { return service_ReportStatus(SERVICE_RUNNING, 0, 0) != 0; });
  service_ReportStatus(SERVICE_STOPPED, g_dwServiceExitCode, 0);
}

void service_CtrlHandler(uint32_t control) {
  if (control == PSVC_CONTROL_STOP) {
    // Reported before the stop is requested, so the manager is asked for the 7 seconds before the
    // agent begins to wind down.
    service_ReportStatus(SERVICE_STOP_PENDING, 0, SERVICE_STOP_WAIT_HINT);
    agent_RequestStop();
    return;
  }
  // Any other control repeats the current state with exit code and wait hint 0, so a repeated
  // pending state advances its checkpoint but asks for no more time.
  uint32_t state = service_CurrentStatus().dwCurrentState;
  service_ReportStatus(state, 0, 0);
}

void service_SetLastError(uint32_t error, const std::wstring& text) {
  t_nLastError = error;
  t_szLastErrorText = text;
}

uint32_t service_GetLastError() { return t_nLastError; }

std::wstring service_GetLastErrorText() {
  if (t_szLastErrorText.empty()) return L"";
  wchar_t buf[256];
  // 14 is the room for " (0x", up to 8 hex digits, ")" and the terminating null. A text over 242
  // characters gives an empty result, not a cut one.
  if (t_szLastErrorText.size() + 14 > 256) return L"";
  swprintf(buf, 256, L"%ls (0x%x)", t_szLastErrorText.c_str(), t_nLastError);
  return buf;
}

void service_LogError(const std::wstring& text) {
  if (g_bRunAsExe) return;
  // The last error is per thread, so this has to run on the thread that set it. Each entry
  // overwrites the exit code, even with 0 when no error was set.
  uint32_t code = t_nLastError;
  g_dwServiceExitCode = code;
  wchar_t first[128];
  swprintf(first, 128, L"%ls error: %d", SERVICE_NAME_W, int(code));
  kst_ignore(eventlog_Write(std::wstring_view(SERVICE_NAME_W), EventLogKind::kError,
                           std::wstring(first) + L": " + text),
             "the event log is the last place to report to");
}
