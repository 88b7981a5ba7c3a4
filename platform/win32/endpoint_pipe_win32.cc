// Named pipes, account numbers and name prefixes shared by the endpoints and the channel on
// Windows (endpoint_pipe.h).
#include "platform/win32/endpoint_pipe.h"

#include <sddl.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/syscall_table.h"

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
// What every local account may do on a pipe: read, write, wait; not make instances of its own
// (FILE_CREATE_PIPE_INSTANCE), so none can serve the name in the owner's place.
constexpr DWORD kClientAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kEveryoneAccess = kClientAccess | FILE_WRITE_ATTRIBUTES | READ_CONTROL;

PHandle own(HANDLE h) { return PHandle(reinterpret_cast<intptr_t>(h)); }

std::vector<BYTE> token_info(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD n = 0;
  ::GetTokenInformation(token, cls, nullptr, 0, &n);
  std::vector<BYTE> buf(n ? n : 1);
  if (!n || !::GetTokenInformation(token, cls, buf.data(), n, &n)) buf.clear();
  return buf;
}

// The user SID of this process's token (empty when the system cannot tell).
const std::vector<BYTE>& own_sid() {
  static const std::vector<BYTE> sid = [] {
    std::vector<BYTE> out;
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return out;
    PHandle tok = own(t);
    std::vector<BYTE> info = token_info(t, TokenUser);
    if (info.empty()) return out;
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const BYTE* p = static_cast<const BYTE*>(sid);
    out.assign(p, p + ::GetLengthSid(sid));
    return out;
  }();
  return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type); }

bool has_enabled_admins(HANDLE token) {
  std::vector<BYTE> info = token_info(token, TokenGroups);
  if (info.empty()) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
        is_well_known(g.Sid, WinBuiltinAdministratorsSid))
      return true;
  }
  return false;
}

// The security descriptor of every pipe: full control for LocalSystem, administrators and the
// owner's account; connect, read and write for every other account.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PipeSecurity() {
    std::wstring owner = L"SY";
    LPWSTR text = nullptr;
    if (!own_sid().empty() && ::ConvertSidToStringSidW(const_cast<BYTE*>(own_sid().data()), &text)) {
      owner = text;
      ::LocalFree(text);
    }
    wchar_t everyone[16];
    swprintf(everyone, 16, L"0x%lx", static_cast<unsigned long>(kEveryoneAccess));
    const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + owner + L")(A;;" + everyone + L";;;WD)";
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  }
};

bool gone(DWORD e) {
  return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA ||
         e == ERROR_OPERATION_ABORTED || e == ERROR_HANDLE_EOF;
}

std::mutex g_shutLock;
std::set<HANDLE> g_shut;

// One overlapped operation: its event and the wait for its end. A time-out cancels the
// operation and waits for the cancellation, so `ov` is never left in the system's hands.
struct Op {
  OVERLAPPED ov{};
  PHandle event;
  Op() : event(own(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) { ov.hEvent = psys_Handle(event); }
  bool ok() const { return ov.hEvent != nullptr; }
  // began: the call's result; returns 0 (done), ERROR_TIMEOUT (time-out or woken) or the error.
  DWORD finish(HANDLE h, BOOL began, DWORD timeoutMs, HANDLE wake, DWORD* bytes) {
    *bytes = 0;
    if (!began) {
      DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) return e;
      // A shut-down that came between the caller's check and the start missed this one.
      if (pwin_IsShut(h)) ::CancelIoEx(h, &ov);
      HANDLE hs[2] = {ov.hEvent, wake};
      DWORD r = ::WaitForMultipleObjects(wake ? 2 : 1, hs, FALSE, timeoutMs);
      if (r != WAIT_OBJECT_0) {
        ::CancelIoEx(h, &ov);
        if (::GetOverlappedResult(h, &ov, bytes, TRUE)) return 0;  // it ended before the cancel
        e = ::GetLastError();
        return e == ERROR_OPERATION_ABORTED ? ERROR_TIMEOUT : e;
      }
    }
    return ::GetOverlappedResult(h, &ov, bytes, FALSE) ? 0 : ::GetLastError();
  }
};

}  // namespace

uint32_t pwin_AccountNumberOfSid(PSID sid) {
  if (!sid || !::IsValidSid(sid)) return 0xFFFFFFFFu;
  if (is_well_known(sid, WinLocalSystemSid)) return 0;
  static std::mutex lock;
  static std::vector<std::vector<BYTE>> known;
  std::lock_guard<std::mutex> g(lock);
  for (size_t i = 0; i < known.size(); ++i)
    if (::EqualSid(sid, known[i].data())) return 1000 + static_cast<uint32_t>(i);
  const BYTE* p = static_cast<const BYTE*>(sid);
  known.emplace_back(p, p + ::GetLengthSid(sid));
  return 1000 + static_cast<uint32_t>(known.size() - 1);
}

uint32_t pwin_CurrentAccountNumber() {
  return own_sid().empty() ? 0xFFFFFFFFu : pwin_AccountNumberOfSid(const_cast<BYTE*>(own_sid().data()));
}

KstStatus pwin_TokenAccountNumber(HANDLE token, uint32_t* out) {
  std::vector<BYTE> info = token_info(token, TokenUser);
  if (info.empty()) return psys_StatusFromWin32(::GetLastError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  // The owner's own account keeps its number elevated or not, so "own account" holds for both.
  const bool mine = !own_sid().empty() && ::EqualSid(sid, const_cast<BYTE*>(own_sid().data()));
  *out = !mine && has_enabled_admins(token) ? 0 : pwin_AccountNumberOfSid(sid);
  return KST_OK;
}

// The account of the process at the client end, for a client that cannot be impersonated yet.
KstStatus client_process_account(HANDLE serverEnd, uint32_t* out) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(serverEnd, &pid)) return psys_StatusFromWin32(::GetLastError());
  PHandle proc = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE t = nullptr;
  if (!proc.get() || !::OpenProcessToken(psys_Handle(proc), TOKEN_QUERY, &t)) return KST_E_ACCESS_DENIED;
  PHandle tok = own(t);
  return pwin_TokenAccountNumber(t, out);
}

KstStatus pwin_PipeClientAccount(HANDLE serverEnd, uint32_t* out) {
  if (!::ImpersonateNamedPipeClient(serverEnd)) {
    const DWORD e = ::GetLastError();
    // Nothing read from the client yet: its process vouches instead. Any other failure
    // (a client that hides its token) leaves the account unknown.
    return e == ERROR_CANNOT_IMPERSONATE ? client_process_account(serverEnd, out) : psys_StatusFromWin32(e);
  }
  HANDLE t = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t);
  const DWORD e = ::GetLastError();
  if (!::RevertToSelf()) std::abort();  // never run on as the client
  if (!opened) return psys_StatusFromWin32(e);  // also an anonymous client: no account to trust
  PHandle tok = own(t);
  return pwin_TokenAccountNumber(t, out);
}

std::string pwin_HashHex(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
  hex[16] = '\0';
  return hex;
}

std::string pwin_NamespacePrefix(PrtScope scope) {
  const char* dir = std::getenv(scope == PrtScope::Agent ? "KST_RUNTIME_DIR" : "KST_USER_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  return "kst-" + pwin_HashHex(dir) + "-";
}

KstStatus pwin_PipeCreate(const std::wstring& path, bool bFirst, HANDLE* out) {
  // Wine makes a first instance of a name that exists all the same: look before.
  if (bFirst && (::WaitNamedPipeW(path.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT)) return KST_E_EXISTS;
  static PipeSecurity security;
  SECURITY_ATTRIBUTES sa{sizeof sa, security.sd, FALSE};
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(path.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.sd ? &sa : nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // The first instance of a name that exists fails with access denied.
    if (bFirst && (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)) return KST_E_EXISTS;
    return psys_StatusFromWin32(e);
  }
  pwin_MarkShut(h, false);
  *out = h;
  return KST_OK;
}

KstStatus pwin_PipeOpen(const std::wstring& path, DWORD waitMs, HANDLE* out) {
  const ULONGLONG deadline = ::GetTickCount64() + waitMs;
  for (;;) {
    HANDLE h = ::CreateFileW(path.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      pwin_MarkShut(h, false);
      *out = h;
      return KST_OK;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return KST_E_NOT_FOUND;
    if (e != ERROR_PIPE_BUSY) return psys_StatusFromWin32(e);
    // Every instance is taken: the server makes the next one as it accepts.
    ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return KST_E_BUSY;
    if (!::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(deadline - now)) &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND)
      return KST_E_NOT_FOUND;
  }
}

KstStatus pwin_PipeAwaitClient(HANDLE pipe, HANDLE wake, DWORD timeoutMs) {
  Op op;
  if (!op.ok()) return KST_E_FAIL;
  BOOL began = ::ConnectNamedPipe(pipe, &op.ov);
  if (!began) {
    DWORD e = ::GetLastError();
    // A client that came before the call (and maybe left again: its reads show the close).
    if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA) return KST_OK;
    ::SetLastError(e);
  }
  DWORD bytes = 0;
  DWORD e = op.finish(pipe, began, timeoutMs, wake, &bytes);
  if (e == 0 || e == ERROR_PIPE_CONNECTED) return KST_OK;
  return e == ERROR_TIMEOUT ? KST_E_TIMEOUT : psys_StatusFromWin32(e);
}

KstStatus pwin_PipeReadSome(HANDLE h, void* buf, DWORD n, DWORD timeoutMs, DWORD* got) {
  if (pwin_IsShut(h)) return KST_E_NOT_FOUND;
  Op op;
  if (!op.ok()) return KST_E_FAIL;
  DWORD e = op.finish(h, ::ReadFile(h, buf, n, nullptr, &op.ov), timeoutMs, nullptr, got);
  if (e == ERROR_TIMEOUT) return KST_E_TIMEOUT;
  if (gone(e) || (e == 0 && *got == 0)) return KST_E_NOT_FOUND;
  return e == 0 ? KST_OK : psys_StatusFromWin32(e);
}

KstStatus pwin_PipeReadExact(HANDLE h, void* buf, DWORD n, DWORD timeoutMs, bool* gotAny) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  BYTE* p = static_cast<BYTE*>(buf);
  while (n > 0) {
    ULONGLONG now = ::GetTickCount64();
    DWORD got = 0;
    KstStatus s = pwin_PipeReadSome(h, p, n, now >= deadline ? 0 : static_cast<DWORD>(deadline - now), &got);
    if (s != KST_OK) return s;
    *gotAny = true;
    p += got;
    n -= got;
  }
  return KST_OK;
}

KstStatus pwin_PipeWrite(HANDLE h, const void* buf, DWORD n, DWORD timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  const BYTE* p = static_cast<const BYTE*>(buf);
  while (n > 0) {
    if (pwin_IsShut(h)) return KST_E_NOT_FOUND;
    Op op;
    if (!op.ok()) return KST_E_FAIL;
    ULONGLONG now = ::GetTickCount64();
    DWORD done = 0;
    DWORD e = op.finish(h, ::WriteFile(h, p, n, nullptr, &op.ov), now >= deadline ? 0 : static_cast<DWORD>(deadline - now),
                        nullptr, &done);
    if (e == ERROR_TIMEOUT) return KST_E_TIMEOUT;
    if (gone(e)) return KST_E_NOT_FOUND;
    if (e != 0) return psys_StatusFromWin32(e);
    p += done;
    n -= done;
  }
  return KST_OK;
}

void pwin_MarkShut(HANDLE h, bool bShut) {
  std::lock_guard<std::mutex> g(g_shutLock);
  if (bShut) g_shut.insert(h); else g_shut.erase(h);
}

bool pwin_IsShut(HANDLE h) {
  std::lock_guard<std::mutex> g(g_shutLock);
  return g_shut.count(h) != 0;
}
