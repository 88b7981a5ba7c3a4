// The service manager's records of services, as an installer and the tray program use them on
// Windows: create a service, query its state and configuration, start it, send it the stop
// control, delete it. Built by the Windows backend only (the POSIX installer drives systemctl,
// tools/kstsetup/setup_service.cc). Any thread may call; no call waits for a state change.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/service.h"

// States as the service manager reports them; PSCM_NO_SERVICE when the manager or the service
// cannot be opened (the system's error number for a missing service).
constexpr uint32_t PSCM_STOPPED = 1;
constexpr uint32_t PSCM_START_PENDING = 2;
constexpr uint32_t PSCM_STOP_PENDING = 3;
constexpr uint32_t PSCM_RUNNING = 4;
constexpr uint32_t PSCM_NO_SERVICE = 1060;

struct PScmService {
  std::wstring szName;
  std::wstring szDisplayName;
  std::wstring szDescription;   // not set when empty
  std::wstring szCommandLine;   // the program in double quotes, as the manager starts it
  bool bAutoStart = true;       // else started on demand
  bool bInteractive = true;     // own process allowed to interact with the desktop
};

// Creates the service in its own process, run as the local system account, with normal error
// control. KST_E_EXISTS when a service of the name exists; KST_E_ACCESS_DENIED without the
// right to create services.
KstStatus pscm_Create(const PScmService& svc);
// The current state, or PSCM_NO_SERVICE.
uint32_t pscm_State(const std::wstring& name);
// The configuration as the manager holds it (the name as given). KST_E_NOT_FOUND: no service.
KstStatus pscm_Query(const std::wstring& name, PScmService* out);
// Asks the manager to start the service; KST_OK also when it runs already.
KstStatus pscm_Start(const std::wstring& name);
// Sends the stop control. KST_OK when the service accepted it or was not running.
KstStatus pscm_SendStop(const std::wstring& name);
// Marks the service for deletion (it goes once it has stopped and no handle is open).
// KST_OK also when there is no such service.
KstStatus pscm_Delete(const std::wstring& name);

// The status as the service last reported it (state, controls accepted, exit code, checkpoint,
// wait hint). KST_E_NOT_FOUND: no service.
KstStatus pscm_QueryStatus(const std::wstring& name, PSvcStatus* out);
// Sends a control (PSVC_CONTROL_STOP, PSVC_CONTROL_INTERROGATE); *out (optional) gets the status
// the service answers with. Unlike pscm_SendStop a refusal counts: KST_E_FAIL when the service
// does not run or does not take the control now; KST_E_INVALID_ARG for another control.
KstStatus pscm_Control(const std::wstring& name, uint32_t control, PSvcStatus* out);
// The system's error number of this thread's last failed call, read right after it: 1073 the
// service exists, 1060 it does not, 1062 it does not run, 1052 the control is not taken now,
// 5 access denied.
uint32_t pscm_LastError();
