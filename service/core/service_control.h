// The service's side of the service manager: the one status record and its reports (sent as
// notify messages), the control handler (SIGTERM is the stop control), the service's main
// function, error entries in the system event log, the install and remove commands (a unit
// file and the manager's control program), and the program entry that picks the mode.
// service_CtrlHandler runs on the dispatcher's thread, the rest on the service's thread;
// the status record is guarded by a lock of its own.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

constexpr const char* SERVICE_NAME = "QRVMAGENT32";
constexpr const wchar_t* SERVICE_NAME_W = L"QRVMAGENT32";
constexpr const wchar_t* SERVICE_DISPLAY_NAME = L"QRV Management Agent Service";
constexpr const char* SERVICE_UNIT_NAME = "qrvmagent32.service";
constexpr const char* SERVICE_DEFAULT_UNIT_DIR = "/etc/systemd/system";
// The instance lock "<runtime dir>/kstsvc.instance" that every start of the program takes first.
constexpr const char* SERVICE_INSTANCE_NAME = "kstsvc";

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_START_WAIT_HINT = 20000;
constexpr uint32_t SERVICE_STOP_WAIT_HINT = 7000;

// System error numbers the service reports, with their Windows values.
constexpr uint32_t SERVICE_ERROR_NOT_FOUND = 2;
constexpr uint32_t SERVICE_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t SERVICE_ERROR_NOT_ACTIVE = 1062;
constexpr uint32_t SERVICE_ERROR_CONTROLLER_CONNECT = 1063;
constexpr uint32_t SERVICE_ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t SERVICE_ERROR_DOES_NOT_EXIST = 1060;
constexpr uint32_t SERVICE_ERROR_GEN_FAILURE = 31;

struct ServiceStatusRecord {
  uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// Nonzero on success; always nonzero while g_bRunAsExe is set.
int service_ReportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
// The record as last reported.
ServiceStatusRecord service_CurrentStatus();
// The notify message of a record: start-pending and stop-pending extend the manager's time-out
// by the wait hint; running is READY=1; stop-pending STOPPING=1; STATUS= names the state and
// the checkpoint.
std::string service_FormatNotify(const ServiceStatusRecord& status);

void service_Main(int argc, wchar_t** argv);
void service_CtrlHandler(uint32_t control);

// The calling thread's last system error (set by the failing call) and its text.
void service_SetLastError(uint32_t error, const std::wstring& text = L"");
uint32_t service_GetLastError();
// "<text> (0x<code>)", or empty when there is no text.
std::wstring service_GetLastErrorText();
// An error entry "QRVMAGENT32 error: <code>" and text in the system event log; saves the last
// error in g_dwServiceExitCode. Nothing while g_bRunAsExe is set.
void service_LogError(const std::wstring& text);

// The install and remove commands. The unit directory is KST_UNIT_DIR (default
// /etc/systemd/system), the manager's control program KST_SYSTEMCTL (default "systemctl").
void service_Install();
void service_Remove();
void service_Stop();
// The unit file's text for a program path.
std::string service_UnitText(const std::string& programPath);
std::string service_UnitPath();

// The program entry: 1 when another agent's window exists, otherwise 0.
int service_Entry(int argc, char** argv);
