// Windows backend of platform/service.h: status reports to the service control manager, its
// dispatcher and control handler, the control signals (console control events and the
// process's own control events), and a captured run of a program.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/service.h"
#include "platform/win32/syscall_table.h"

namespace {

// The dispatcher's state: one service per process.
std::mutex g_muDispatch;
std::function<void()>* g_pServiceMain = nullptr;
std::function<void(uint32_t)>* g_pControl = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> g_hStatus{nullptr};

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  std::function<void(uint32_t)>* fn = g_pControl;
  if (fn && *fn) (*fn)(control);
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // Own-process services need no name here: the process runs only this one.
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
  if (!h) return;
  g_hStatus = h;
  try {
    if (g_pServiceMain && *g_pServiceMain) (*g_pServiceMain)();
  } catch (...) {
  }
  g_hStatus = nullptr;
}

// The name of the event that stands for `control` sent to process `pid`.
std::wstring control_event_name(DWORD pid, uint32_t control) {
  wchar_t name[96];
  std::swprintf(name, 96, L"Global\\KstServiceControl.%lu.%u", static_cast<unsigned long>(pid),
                static_cast<unsigned>(control));
  return name;
}

// The live signal watches (usually one); the console handler wakes them all.
std::mutex g_muWatches;
std::vector<PSvcSignalWatchState*> g_watches;

}  // namespace

struct PSvcSignalWatchState {
  PHandle stopEvent, interrogateEvent;  // named: set by psvc_SendControl
  PHandle consoleStop, consoleInterrogate, quit;
  std::thread thread;
  ~PSvcSignalWatchState() {
    {
      std::lock_guard<std::mutex> g(g_muWatches);
      std::erase(g_watches, this);
    }
    if (thread.joinable()) {
      ::SetEvent(psys_Handle(quit));
      thread.join();
    }
  }
};

namespace {

BOOL WINAPI console_handler(DWORD type) {
  bool stop = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT;
  std::lock_guard<std::mutex> g(g_muWatches);
  if (g_watches.empty()) return FALSE;  // the system's default: end the process
  for (PSvcSignalWatchState* w : g_watches)
    ::SetEvent(psys_Handle(stop ? w->consoleStop : w->consoleInterrogate));
  return TRUE;
}

}  // namespace

bool psvc_HasServiceManager() { return g_hStatus.load() != nullptr; }

KstStatus psvc_Notify(const std::string& text) {
  PSvcStatus s;
  if (kst_failed(psvc_ParseNotify(text, &s))) return KST_E_INVALID_ARG;
  SERVICE_STATUS_HANDLE h = g_hStatus;
  if (!h) return KST_E_FAIL;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.nState;
  st.dwControlsAccepted = s.nControlsAccepted;
  st.dwWin32ExitCode = s.nWin32ExitCode;
  st.dwCheckPoint = s.nCheckPoint;
  st.dwWaitHint = s.nWaitHint;
  return ::SetServiceStatus(h, &st) ? KST_OK : KST_E_FAIL;
}

KstStatus psvc_BlockControlSignals() { return KST_OK; }

PSvcSignalWatch::PSvcSignalWatch() = default;
PSvcSignalWatch::PSvcSignalWatch(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch& PSvcSignalWatch::operator=(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch::~PSvcSignalWatch() = default;

KstStatus psvc_StartSignalWatch(std::function<void(uint32_t)> fn, PSvcSignalWatch* out) {
  if (!out) return KST_E_INVALID_ARG;
  out->pState.reset();
  auto st = std::make_unique<PSvcSignalWatchState>();
  const DWORD pid = ::GetCurrentProcessId();
  // Auto-reset: each control sent wakes the watch once. An event of the name that exists
  // already was made by someone else (or a second watch): it is not ours to listen to.
  for (auto [h, control] : {std::pair{&st->stopEvent, PSVC_CONTROL_STOP},
                            std::pair{&st->interrogateEvent, PSVC_CONTROL_INTERROGATE}}) {
    HANDLE e = ::CreateEventW(nullptr, FALSE, FALSE, control_event_name(pid, control).c_str());
    if (e && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      PHandle theirs(reinterpret_cast<PHandle::Native>(e));
      return KST_E_EXISTS;
    }
    h->reset(reinterpret_cast<PHandle::Native>(e));
  }
  st->consoleStop.reset(reinterpret_cast<PHandle::Native>(::CreateEventW(nullptr, FALSE, FALSE, nullptr)));
  st->consoleInterrogate.reset(reinterpret_cast<PHandle::Native>(::CreateEventW(nullptr, FALSE, FALSE, nullptr)));
  st->quit.reset(reinterpret_cast<PHandle::Native>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  for (PHandle* h : {&st->stopEvent, &st->interrogateEvent, &st->consoleStop, &st->consoleInterrogate, &st->quit})
    if (!h->valid() || h->get() == 0) {
      h->release();
      return KST_E_FAIL;
    }
  static std::once_flag s_console;
  std::call_once(s_console, [] { ::SetConsoleCtrlHandler(console_handler, TRUE); });
  try {
    HANDLE waits[5] = {psys_Handle(st->quit), psys_Handle(st->stopEvent), psys_Handle(st->consoleStop),
                       psys_Handle(st->interrogateEvent), psys_Handle(st->consoleInterrogate)};
    st->thread = std::thread([waits, fn = std::move(fn)] {
      for (;;) {
        DWORD r = ::WaitForMultipleObjects(5, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
        uint32_t control = r <= WAIT_OBJECT_0 + 2 ? PSVC_CONTROL_STOP : PSVC_CONTROL_INTERROGATE;
        if (fn) fn(control);
      }
    });
  } catch (...) {
    return KST_E_FAIL;
  }
  {
    std::lock_guard<std::mutex> g(g_muWatches);
    g_watches.push_back(st.get());
  }
  out->pState = std::move(st);
  return KST_OK;
}

void psvc_StopSignalWatch(PSvcSignalWatch* watch) {
  if (watch) watch->pState.reset();
}

KstStatus psvc_RunDispatcher(std::function<void()> serviceMain,
                             std::function<void(uint32_t)> control) {
  if (!serviceMain) return KST_E_FAIL;
  std::unique_lock<std::mutex> one(g_muDispatch, std::try_to_lock);
  if (!one.owns_lock()) return KST_E_FAIL;
  g_pServiceMain = &serviceMain;
  g_pControl = &control;
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Blocks until the service has reported stopped; fails at once when no manager started us.
  BOOL ran = ::StartServiceCtrlDispatcherW(table);
  g_pServiceMain = nullptr;
  g_pControl = nullptr;
  return ran ? KST_OK : KST_E_FAIL;
}

// ---- Captured run ------------------------------------------------------------------------------

KstStatus psvc_RunCapture(const std::vector<std::string>& argv, uint32_t timeoutMs,
                          std::string* out, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return KST_E_INVALID_ARG;
  if (out) out->clear();
  std::vector<std::wstring> wargs;
  for (const std::string& a : argv) wargs.push_back(psys_Wide(a));
  std::wstring cmd;
  if (kst_failed(pproc_BuildCommandLine(wargs, &cmd))) return KST_E_INVALID_ARG;

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return KST_E_FAIL;
  PHandle readOwner(reinterpret_cast<PHandle::Native>(readEnd));
  PHandle writeOwner(reinterpret_cast<PHandle::Native>(writeEnd));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  PHandle nulIn(reinterpret_cast<PHandle::Native>(::CreateFileW(
      L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)));

  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = psys_Handle(nulIn);
  si.hStdOutput = writeEnd;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // The child inherits only its standard handles, so the pipe of a capture that another
  // thread runs at the same time never stays open in this child.
  HANDLE inherited[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
  DWORD nInherited = 2;
  DWORD errFlags = 0;
  if (si.hStdError && si.hStdError != INVALID_HANDLE_VALUE &&
      ::GetHandleInformation(si.hStdError, &errFlags) && (errFlags & HANDLE_FLAG_INHERIT))
    nInherited = 3;
  else
    si.hStdError = nullptr;
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  DWORD flags = CREATE_NO_WINDOW;
  si.cb = sizeof si;
  const bool listMade = listSize && ::InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  if (listMade) {
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    nInherited * sizeof(HANDLE), nullptr, nullptr)) {
      six.lpAttributeList = list;
      si.cb = sizeof six;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL started = psys_CreateProcessW(nullptr, cmd.data(), TRUE, flags, nullptr, nullptr, &si, &pi);
  DWORD startError = ::GetLastError();
  if (listMade) ::DeleteProcThreadAttributeList(list);
  if (!started) {
    const DWORD e = startError;
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? KST_E_NOT_FOUND : KST_E_FAIL;
  }
  PHandle process(reinterpret_cast<PHandle::Native>(pi.hProcess));
  PHandle thread(reinterpret_cast<PHandle::Native>(pi.hThread));
  writeOwner.reset();  // only the child writes now: its end closes the pipe

  // Polled, so that the deadline holds whatever the child does with its output.
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  bool timedOut = false;
  std::string captured;
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) break;  // all written
    if (avail > 0) {
      char buf[4096];
      DWORD n = 0;
      if (!::ReadFile(readEnd, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr)) break;
      captured.append(buf, n);
      continue;
    }
    if (::GetTickCount64() >= deadline) {
      timedOut = true;
      break;
    }
    ::Sleep(2);
  }
  // The output ended (or the time did): give the child what remains of the time to exit.
  ULONGLONG now = ::GetTickCount64();
  DWORD left = timedOut || now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (::WaitForSingleObject(psys_Handle(process), left) != WAIT_OBJECT_0) {
    ::TerminateProcess(psys_Handle(process), 137);
    ::WaitForSingleObject(psys_Handle(process), 5000);
    return KST_E_TIMEOUT;
  }
  if (timedOut) return KST_E_TIMEOUT;
  if (out) *out = std::move(captured);
  DWORD code = 0;
  if (!::GetExitCodeProcess(psys_Handle(process), &code)) return KST_E_FAIL;
  if (exitCode) *exitCode = static_cast<int>(code);
  return KST_OK;
}

// ---- Controls sent to a process ----------------------------------------------------------------

KstStatus psvc_SendControl(int pid, uint32_t control) {
  if (pid <= 0 || (control != PSVC_CONTROL_STOP && control != PSVC_CONTROL_INTERROGATE))
    return KST_E_INVALID_ARG;
  HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, control_event_name(DWORD(pid), control).c_str());
  if (!e) return ::GetLastError() == ERROR_ACCESS_DENIED ? KST_E_ACCESS_DENIED : KST_E_NOT_FOUND;
  PHandle owner(reinterpret_cast<PHandle::Native>(e));
  return ::SetEvent(e) ? KST_OK : KST_E_FAIL;
}

KstStatus psvc_SendStopSignal(int pid) { return psvc_SendControl(pid, PSVC_CONTROL_STOP); }
