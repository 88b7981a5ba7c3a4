// Windows backend of platform/endpoint.h: a hidden top-level window of the class (what
// FindWindowW finds; a message-only window where the session has no graphics driver, as under
// Wine without a display) with its message loop on the endpoint's own thread, and beside it a
// named pipe "\\.\pipe\kstagent\endpoint\<class>" on which that thread answers requests.
// A window message names no sender, so a close comes through the pipe, where the requester's
// account is the one its token shows; a WM_CLOSE sent to the window from outside is ignored.
// Windows are per desktop, pipe names are not: either shows that the endpoint exists.
//
// Names: the class stands as given under the scope's default directory ("KSTAgent32Class");
// a KST_RUNTIME_DIR (KST_USER_RUNTIME_DIR for the user scope) of its own prefixes it with a
// hash of that directory. The user scope's pipe always carries a hash of the user's folder,
// since the pipe namespace is one for every session.
#include <windows.h>

#include <future>
#include <string>
#include <thread>

#include "platform/endpoint.h"
#include "platform/runtime_dir.h"
#include "platform/win32/endpoint_pipe.h"
#include "platform/win32/syscall_table.h"

namespace {

// A requester that stalls mid-request holds up the endpoint's thread at most this long.
constexpr DWORD kServerIoTimeoutMs = 1000;
constexpr DWORD kCreateLockMs = 2000;

PHandle own(HANDLE h) { return PHandle(reinterpret_cast<intptr_t>(h)); }

struct Names {
  std::wstring windowClass, pipe, lock;
};

KstStatus names_of(const std::string& className, PrtScope scope, Names* out) {
  if (!prt_IsValidObjectName(className)) return KST_E_INVALID_ARG;
  const std::string cls = pwin_NamespacePrefix(scope) + className;
  std::string pipeLeaf = cls;
  if (scope == PrtScope::User) {
    std::string dir;
    KstStatus s = prt_GetScopeDir(scope, &dir);
    if (kst_failed(s)) return s;
    pipeLeaf = "user-" + pwin_HashHex(dir) + "-" + className;
  }
  out->windowClass = psys_Wide(cls);
  out->pipe = psys_Wide("\\\\.\\pipe\\kstagent\\endpoint\\" + pipeLeaf);
  out->lock = psys_Wide("Local\\kstagent-endpoint-" + pipeLeaf);
  return KST_OK;
}

// The endpoint's window: a top-level one, or a message-only one where the session has no
// graphics driver.
HWND find_window(const std::wstring& cls) {
  HWND w = ::FindWindowW(cls.c_str(), nullptr);
  return w ? w : ::FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr);
}

// The endpoint's pipe: its name is one for every session, so it shows an endpoint whose
// window is on another desktop (a service's in session 0).
bool pipe_exists(const std::wstring& pipe) {
  return ::WaitNamedPipeW(pipe.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) return 0;  // no sender to check: closes come through the pipe
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

struct Endpoint {
  Names names;
  PHandle stop;      // set by the deleter: the thread destroys its window and ends
  PHandle instance;  // the pipe instance that waits for the next requester
  SyncHandle closeEvent;
  uint32_t nOwner = 0;
  std::thread thread;

  void Run(std::promise<KstStatus>* started);
  void Answer();
};

void Endpoint::Answer() {
  HANDLE pipe = psys_Handle(instance);
  unsigned char header[5];
  bool gotAny = false;
  if (pwin_PipeReadExact(pipe, header, sizeof header, kServerIoTimeoutMs, &gotAny) != KST_OK) return;
  const uint32_t len = header[1] | (header[2] << 8) | (header[3] << 16) | (static_cast<uint32_t>(header[4]) << 24);
  uint8_t answer = EP_ANSWER_UNKNOWN;
  if (len > EP_MAX_PAYLOAD) {
    kst_ignore(pwin_PipeWrite(pipe, &answer, 1, kServerIoTimeoutMs), "a malformed request's sender may be gone");
    return;
  }
  std::string payload(len, '\0');
  if (len > 0 && pwin_PipeReadExact(pipe, payload.data(), len, kServerIoTimeoutMs, &gotAny) != KST_OK) return;
  if (header[0] == EP_REQUEST_CLOSE && len == 0) {
    uint32_t peer = 0xFFFFFFFFu;
    const bool allowed = pwin_PipeClientAccount(pipe, &peer) == KST_OK && (peer == 0 || peer == nOwner);
    answer = allowed && sync_SetEvent(closeEvent.get()) == KST_OK ? EP_ANSWER_ACCEPTED : EP_ANSWER_REFUSED;
  }
  if (pwin_PipeWrite(pipe, &answer, 1, kServerIoTimeoutMs) != KST_OK) return;
  // Disconnecting drops what the requester has not read yet: wait for it to close first.
  DWORD got = 0;
  unsigned char rest[64];
  while (pwin_PipeReadSome(pipe, rest, sizeof rest, kServerIoTimeoutMs, &got) == KST_OK) {
  }
}

void Endpoint::Run(std::promise<KstStatus>* started) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = module;
  wc.lpszClassName = names.windowClass.c_str();
  // An earlier endpoint of this process may have registered the class (with this procedure).
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    started->set_value(psys_StatusFromWin32(::GetLastError()));
    return;
  }
  HWND hwnd = ::CreateWindowExW(0, names.windowClass.c_str(), names.windowClass.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, module, nullptr);
  // A session without a graphics driver (Wine without a display) has only message-only windows.
  if (!hwnd)
    hwnd = ::CreateWindowExW(0, names.windowClass.c_str(), names.windowClass.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, module, nullptr);
  if (!hwnd) {
    started->set_value(psys_StatusFromWin32(::GetLastError()));
    return;
  }
  started->set_value(KST_OK);
  OVERLAPPED ov{};
  PHandle connected = own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = psys_Handle(connected);
  bool waiting = false;  // a ConnectNamedPipe is pending on ov
  DWORD retryMs = INFINITE;
  for (;;) {
    if (!waiting && ov.hEvent) {
      ::ResetEvent(ov.hEvent);
      retryMs = INFINITE;
      if (::ConnectNamedPipe(psys_Handle(instance), &ov)) {
        ::SetEvent(ov.hEvent);
      } else {
        DWORD e = ::GetLastError();
        if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) {
          ::SetEvent(ov.hEvent);
        } else if (e != ERROR_IO_PENDING) {
          // The instance is in a state that takes no client: reset it and try again shortly.
          ::DisconnectNamedPipe(psys_Handle(instance));
          retryMs = 100;
        }
      }
      waiting = retryMs == INFINITE;
    }
    HANDLE hs[2] = {psys_Handle(stop), ov.hEvent};
    DWORD r = ::MsgWaitForMultipleObjects(ov.hEvent ? 2 : 1, hs, FALSE, retryMs, QS_ALLINPUT);
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) {
      Answer();
      ::DisconnectNamedPipe(psys_Handle(instance));
      waiting = false;
      continue;
    }
    if (r == WAIT_FAILED) break;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  if (waiting) {
    ::CancelIoEx(psys_Handle(instance), &ov);
    DWORD n = 0;
    ::GetOverlappedResult(psys_Handle(instance), &ov, &n, TRUE);
  }
  ::DestroyWindow(hwnd);
}

void EndpointDeleter::operator()(Endpoint* p) const {
  if (!p) return;
  if (p->thread.joinable()) {
    ::SetEvent(psys_Handle(p->stop));
    p->thread.join();
  }
  delete p;  // the pipe instance closes with it: the name goes once no requester holds it
}

KstStatus ep_Create(const std::string& className, EndpointHandle* out, PrtScope scope) {
  if (!out) return KST_E_INVALID_ARG;
  Names names;
  KstStatus s = names_of(className, scope, &names);
  if (kst_failed(s)) return s;
  // Two owners starting at once must not both find no window and both make one.
  PHandle lock = own(::CreateMutexW(nullptr, FALSE, names.lock.c_str()));
  if (!lock.get()) return psys_StatusFromWin32(::GetLastError());
  DWORD w = ::WaitForSingleObject(psys_Handle(lock), kCreateLockMs);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return KST_E_BUSY;
  struct Release {
    HANDLE h;
    ~Release() { ::ReleaseMutex(h); }
  } release{psys_Handle(lock)};
  if (find_window(names.windowClass)) return KST_E_EXISTS;
  EndpointHandle ep(new Endpoint);
  ep->names = names;
  ep->nOwner = pwin_CurrentAccountNumber();
  HANDLE pipe = nullptr;
  s = pwin_PipeCreate(names.pipe, true, &pipe);
  if (kst_failed(s)) return s;
  ep->instance = own(pipe);
  ep->stop = own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ep->stop.get()) return KST_E_FAIL;
  s = sync_CreateEvent(true, false, &ep->closeEvent);
  if (kst_failed(s)) return s;
  std::promise<KstStatus> started;
  std::future<KstStatus> result = started.get_future();
  try {
    Endpoint* raw = ep.get();
    // The thread owns the promise, so none of it is freed under a set_value still running.
    ep->thread = std::thread([raw, p = std::move(started)]() mutable { raw->Run(&p); });
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
  s = result.get();
  if (kst_failed(s)) return s;  // the thread has ended; the deleter joins it
  *out = std::move(ep);
  return KST_OK;
}

bool ep_Exists(const std::string& className, PrtScope scope) {
  Names names;
  return kst_succeeded(names_of(className, scope, &names)) && (find_window(names.windowClass) || pipe_exists(names.pipe));
}

KstStatus ep_SendRequest(const std::string& className, uint8_t code, std::string_view payload, uint8_t* pAnswer,
                         PrtScope scope) {
  if (payload.size() > EP_MAX_PAYLOAD) return KST_E_INVALID_ARG;
  Names names;
  KstStatus s = names_of(className, scope, &names);
  if (kst_failed(s)) return s;
  HANDLE h = nullptr;
  s = pwin_PipeOpen(names.pipe, EP_CLIENT_TIMEOUT_MS, &h);
  if (s == KST_E_NOT_FOUND) return s;
  if (kst_failed(s)) return KST_E_FAIL;
  PHandle pipe = own(h);
  std::string msg(5, '\0');
  const uint32_t len = static_cast<uint32_t>(payload.size());
  msg[0] = static_cast<char>(code);
  for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  msg.append(payload);
  uint8_t answer = 0;
  bool gotAny = false;
  if (pwin_PipeWrite(h, msg.data(), static_cast<DWORD>(msg.size()), EP_CLIENT_TIMEOUT_MS) != KST_OK ||
      pwin_PipeReadExact(h, &answer, 1, EP_CLIENT_TIMEOUT_MS, &gotAny) != KST_OK)
    return KST_E_FAIL;
  if (pAnswer) *pAnswer = answer;
  return KST_OK;
}

KstStatus ep_RequestClose(const std::string& className, PrtScope scope) {
  uint8_t answer = 0;
  KstStatus s = ep_SendRequest(className, EP_REQUEST_CLOSE, {}, &answer, scope);
  if (kst_failed(s)) return s;
  if (answer == EP_ANSWER_ACCEPTED) return KST_OK;
  return answer == EP_ANSWER_REFUSED ? KST_E_ACCESS_DENIED : KST_E_FAIL;
}

SyncObject* ep_CloseEvent(Endpoint* ep) { return ep ? ep->closeEvent.get() : nullptr; }
