// The service control manager's records through OpenSCManagerW and the service calls; each
// call opens the manager and the service with the least access it needs and closes both.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/svcmgr.h"
#include "platform/win32/syscall_table.h"

namespace {

// Creates, queries, starts, stops and deletes services by name, turning system errors into
// KstStatus codes. pscm_Create opens the manager itself; the other calls that reach a service go
// through Open, which fills two owning handles. Callers declare the manager first, so the service
// handle closes before it. No handle outlives a call, so a service may change state between two
// calls.
struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// The translator keeps the system's own number for pscm_LastError.
KstStatus FromWin32(DWORD e) {
  // Runs before the switch so the number is recorded even where the code is overridden: 1060, no
  // such service, comes back as KST_E_FAIL but leaves here as KST_E_NOT_FOUND.
  KstStatus s = psys_StatusFromWin32(e);
  switch (e) {
    case ERROR_SERVICE_DOES_NOT_EXIST: return KST_E_NOT_FOUND;
    case ERROR_SERVICE_EXISTS: case ERROR_DUPLICATE_SERVICE_NAME: return KST_E_EXISTS;
    default: return s;
  }
}

void CopyStatus(const SERVICE_STATUS& from, PSvcStatus* to) {
  if (!to) return;
  to->nState = from.dwCurrentState;
  to->nControlsAccepted = from.dwControlsAccepted;
  to->nWin32ExitCode = from.dwWin32ExitCode;
  to->nCheckPoint = from.dwCheckPoint;
  to->nWaitHint = from.dwWaitHint;
}

// After a failure *mgr tells which step failed: null means the manager, set means the service.
// pscm_Delete relies on this.
KstStatus Open(const std::wstring& name, DWORD managerAccess, DWORD access, ScHandle* mgr, ScHandle* svc) {
  mgr->reset(OpenSCManagerW(nullptr, nullptr, managerAccess));
  if (!*mgr) return FromWin32(GetLastError());
  svc->reset(OpenServiceW(mgr->get(), name.c_str(), access));
  if (!*svc) return FromWin32(GetLastError());
  return KST_OK;
}

}  // namespace

KstStatus pscm_Create(const PScmService& s) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!mgr) return FromWin32(GetLastError());
  // The system allows the interactive flag only for services run as LocalSystem, which the null
  // account name below selects.
  DWORD type = SERVICE_WIN32_OWN_PROCESS | (s.bInteractive ? SERVICE_INTERACTIVE_PROCESS : 0);
  ScHandle svc(CreateServiceW(mgr.get(), s.szName.c_str(), s.szDisplayName.c_str(), SERVICE_ALL_ACCESS, type,
                              s.bAutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              s.szCommandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return FromWin32(GetLastError());
  if (!s.szDescription.empty()) {
    SERVICE_DESCRIPTIONW d{const_cast<wchar_t*>(s.szDescription.c_str())};
    // A service without its description still runs; the manager shows none.
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d);
  }
  return KST_OK;
}

uint32_t pscm_State(const std::wstring& name) {
  ScHandle mgr, svc;
  // A failure of any sort, refused access included, reads as PSCM_NO_SERVICE; pscm_QueryStatus
  // gives the reason instead.
  if (Open(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, &mgr, &svc) != KST_OK) return PSCM_NO_SERVICE;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return PSCM_NO_SERVICE;
  return st.dwCurrentState;
}

KstStatus pscm_Query(const std::wstring& name, PScmService* out) {
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, &mgr, &svc);
  if (s != KST_OK) return s;
  DWORD n = 0;
  // Meant to fail: with no buffer it only writes the needed byte count to n. If it fails otherwise
  // and n stays 0, the fallback size still gives the second call a real buffer, and that call
  // reports the error.
  QueryServiceConfigW(svc.get(), nullptr, 0, &n);
  std::vector<BYTE> buf(n ? n : sizeof(QUERY_SERVICE_CONFIGW));
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.get(), c, static_cast<DWORD>(buf.size()), &n)) return FromWin32(GetLastError());
  PScmService r;
  r.szName = name;
  // The config's strings point into buf, so they are copied into r before buf is freed.
  r.szDisplayName = c->lpDisplayName ? c->lpDisplayName : L"";
  r.szCommandLine = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
  r.bAutoStart = c->dwStartType == SERVICE_AUTO_START;
  r.bInteractive = (c->dwServiceType & SERVICE_INTERACTIVE_PROCESS) != 0;
  n = 0;
  QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &n);
  if (n) {
    std::vector<BYTE> d(n);
    if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, d.data(), n, &n)) {
      auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
      if (desc->lpDescription) r.szDescription = desc->lpDescription;
    }
  }
  *out = std::move(r);
  return KST_OK;
}

KstStatus pscm_Start(const std::wstring& name) {
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, SERVICE_START, &mgr, &svc);
  if (s != KST_OK) return s;
  // Success means the start was accepted, not that the service is running yet; pscm_State shows
  // the progress.
  if (StartServiceW(svc.get(), 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return KST_OK;
  return FromWin32(GetLastError());
}

KstStatus pscm_SendStop(const std::wstring& name) {
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, SERVICE_STOP, &mgr, &svc);
  if (s != KST_OK) return s;
  SERVICE_STATUS st{};
  // A service that is already stopped counts as success. Otherwise the request is only delivered,
  // and the service may still be stopping on return.
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE)
    return KST_OK;
  return FromWin32(GetLastError());
}

KstStatus pscm_Delete(const std::wstring& name) {
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, DELETE, &mgr, &svc);
  // A missing service is already deleted, so repeating the call succeeds. The mgr test keeps a
  // not-found error from opening the manager out of this case.
  if (s == KST_E_NOT_FOUND && mgr) return KST_OK;
  if (s != KST_OK) return s;
  if (DeleteService(svc.get()) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) return KST_OK;
  return FromWin32(GetLastError());
}

KstStatus pscm_QueryStatus(const std::wstring& name, PSvcStatus* out) {
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, &mgr, &svc);
  if (s != KST_OK) return s;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return FromWin32(GetLastError());
  CopyStatus(st, out);
  return KST_OK;
}

KstStatus pscm_Control(const std::wstring& name, uint32_t control, PSvcStatus* out) {
  DWORD access = control == PSVC_CONTROL_STOP ? SERVICE_STOP
                 : control == PSVC_CONTROL_INTERROGATE ? SERVICE_INTERROGATE : 0;
  // Control codes other than stop and interrogate end here, before the manager is opened.
  if (access == 0) return KST_E_INVALID_ARG;
  ScHandle mgr, svc;
  KstStatus s = Open(name, SC_MANAGER_CONNECT, access, &mgr, &svc);
  if (s != KST_OK) return s;
  SERVICE_STATUS st{};
  // Unlike in pscm_SendStop, stopping a service that is not running is an error here.
  if (!ControlService(svc.get(), control, &st)) return FromWin32(GetLastError());
  CopyStatus(st, out);
  return KST_OK;
}

// Successful calls do not reset this number, so it means something only right after a failure on
// the same thread.
uint32_t pscm_LastError() { return psys_LastWin32Error(); }
