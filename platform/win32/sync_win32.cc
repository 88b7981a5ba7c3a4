// Windows backend of platform/sync.h on kernel objects: events, semaphores and mutexes, named
// in the Global namespace, and waits through WaitForSingleObject / WaitForMultipleObjects
// (whose lowest-index rule and result numbers are the contract's). The system's default
// runtime directory gives the names as they stand ("Global\KstEventTrigger"), so other
// programs find them; a KST_RUNTIME_DIR of its own (tests) prefixes them with a hash of that
// directory, which keeps runs apart as separate directories do on POSIX.
//
// Access, as on POSIX: a named mutex only for the account that made it, LocalSystem and
// administrators (no other account can hold it and stall the owner); a named semaphore or
// event also lets every account wait on it, signal it and read its security (so the tray and
// the event writers reach "KstEventTrigger"). A name that exists already counts only when its
// object belongs to this account, LocalSystem or the administrators: one that another account
// made first is refused, so it cannot stand in for the owner's.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

#include "platform/runtime_dir.h"
#include "platform/sync.h"
#include "platform/win32/syscall_table.h"

struct SyncObject {
  PHandle handle;
  SyncKind kind;
};

void SyncObjectDeleter::operator()(SyncObject* p) const { delete p; }

namespace {

std::wstring kernel_name(const std::string& name) {
  const char* dir = std::getenv("KST_RUNTIME_DIR");
  std::string prefix;
  if (dir && *dir) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a of the directory
    for (unsigned char c : std::string(dir)) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
    hex[16] = '\0';
    prefix = std::string("kst-") + hex + "-";
  }
  return L"Global\\" + psys_Wide(prefix + name);
}

// What every account may do with a named semaphore or event (the query right is the same bit
// for both kinds).
constexpr DWORD kEveryoneSignalAccess = SYNCHRONIZE | READ_CONTROL | SEMAPHORE_MODIFY_STATE | 0x0001;
static_assert(SEMAPHORE_MODIFY_STATE == EVENT_MODIFY_STATE, "one mask for semaphores and events");

// This process's user SID (empty when the system cannot tell).
std::vector<BYTE> own_sid() {
  std::vector<BYTE> out;
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return out;
  PHandle tok(reinterpret_cast<intptr_t>(t));
  DWORD n = 0;
  ::GetTokenInformation(t, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> info(n ? n : 1);
  if (!n || !::GetTokenInformation(t, TokenUser, info.data(), n, &n)) return out;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const BYTE* p = static_cast<const BYTE*>(sid);
  out.assign(p, p + ::GetLengthSid(sid));
  return out;
}

const std::vector<BYTE>& own_sid_cached() {
  static const std::vector<BYTE> sid = own_sid();
  return sid;
}

// The security attributes of a new named object; null attributes (the system's default) when
// the descriptor cannot be made.
SECURITY_ATTRIBUTES* named_security(bool bEveryoneSignals) {
  struct Made {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    explicit Made(bool everyone) {
      std::wstring owner = L"SY";
      LPWSTR text = nullptr;
      if (!own_sid_cached().empty() && ::ConvertSidToStringSidW(const_cast<BYTE*>(own_sid_cached().data()), &text)) {
        owner = text;
        ::LocalFree(text);
      }
      // The owner stated, so an object of ours shows this account (not the token's default
      // owner, which may be a group) to the check of owner_is_trusted.
      std::wstring sddl = L"O:" + owner + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + owner + L")";
      if (everyone) {
        wchar_t mask[16];
        swprintf(mask, 16, L"0x%lx", static_cast<unsigned long>(kEveryoneSignalAccess));
        sddl += std::wstring(L"(A;;") + mask + L";;;WD)";
      }
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    }
  };
  static Made mutexes(false), signalled(true);
  Made& m = bEveryoneSignals ? signalled : mutexes;
  return m.sd ? &m.sa : nullptr;
}

// Whether an object that existed before belongs to this account, LocalSystem or the
// administrators. True when the system cannot tell (no descriptor to read).
bool owner_is_trusted(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return true;
  const bool trusted = !owner || ::IsWellKnownSid(owner, WinLocalSystemSid) ||
                       ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                       (!own_sid_cached().empty() && ::EqualSid(owner, const_cast<BYTE*>(own_sid_cached().data())));
  ::LocalFree(sd);
  return trusted;
}

KstStatus wrap(HANDLE h, SyncKind kind, SyncHandle* out) {
  if (!h) return psys_StatusFromWin32(::GetLastError());
  out->reset(new SyncObject{PHandle(reinterpret_cast<intptr_t>(h)), kind});
  return KST_OK;
}

HANDLE native(const SyncObject* obj) { return psys_Handle(obj->handle); }

bool is_event(const SyncObject* obj) { return obj->kind == SyncKind::Event || obj->kind == SyncKind::NamedEvent; }

// Whether an existing event auto-resets (NtQueryEvent: 1 is a synchronisation event); true
// when the system cannot tell.
bool event_resets_itself(HANDLE h, bool* autoReset) {
  struct BasicInfo {
    int nType;
    LONG nState;
  } info{};
  using Fn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static Fn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryEvent"))) : nullptr;
  }();
  if (!fn || fn(h, 0, &info, sizeof info, nullptr) < 0) return false;
  *autoReset = info.nType == 1;
  return true;
}

uint32_t wait_result(DWORD r, size_t n) {
  if (r < WAIT_OBJECT_0 + n) return SYNC_WAIT_OBJECT_0 + (r - WAIT_OBJECT_0);
  // An abandoned mutex is taken all the same; the next owner is not told (as on POSIX).
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n) return SYNC_WAIT_OBJECT_0 + (r - WAIT_ABANDONED_0);
  if (r == WAIT_TIMEOUT) return SYNC_WAIT_TIMEOUT;
  return SYNC_WAIT_FAILED;
}

}  // namespace

KstStatus sync_CreateEvent(bool bManualReset, bool bInitialState, SyncHandle* out) {
  return wrap(::CreateEventW(nullptr, bManualReset, bInitialState, nullptr), SyncKind::Event, out);
}

KstStatus sync_CreateSemaphore(uint32_t nInitial, uint32_t nMax, SyncHandle* out) {
  if (nMax < 1 || nInitial > nMax || nMax > 0x7FFFFFFFu) return KST_E_INVALID_ARG;
  return wrap(::CreateSemaphoreW(nullptr, static_cast<LONG>(nInitial), static_cast<LONG>(nMax), nullptr),
              SyncKind::Semaphore, out);
}

KstStatus sync_CreateMutex(bool bInitialOwner, SyncHandle* out) {
  return wrap(::CreateMutexW(nullptr, bInitialOwner, nullptr), SyncKind::Mutex, out);
}

KstStatus sync_CreateNamedEvent(const std::string& name, bool bManualReset, bool bInitialState, SyncHandle* out,
                                bool* pbExisted) {
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  HANDLE h = ::CreateEventExW(named_security(true), kernel_name(name).c_str(),
                              (bManualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (bInitialState ? CREATE_EVENT_INITIAL_SET : 0),
                              kEveryoneSignalAccess);
  const bool existed = h && ::GetLastError() == ERROR_ALREADY_EXISTS;
  SyncHandle made;
  KstStatus s = wrap(h, SyncKind::NamedEvent, &made);
  if (kst_failed(s)) return s;
  if (existed && !owner_is_trusted(h)) return KST_E_ACCESS_DENIED;
  bool autoReset = false;
  if (existed && event_resets_itself(h, &autoReset) && autoReset == bManualReset) return KST_E_INVALID_ARG;
  *out = std::move(made);
  if (pbExisted) *pbExisted = existed;
  return KST_OK;
}

KstStatus sync_CreateNamedSemaphore(const std::string& name, uint32_t nInitial, uint32_t nMax, SyncHandle* out,
                                    bool* pbExisted) {
  if (!prt_IsValidObjectName(name) || nMax < 1 || nInitial > nMax || nMax > 0x7FFFFFFFu) return KST_E_INVALID_ARG;
  HANDLE h = ::CreateSemaphoreExW(named_security(true), static_cast<LONG>(nInitial), static_cast<LONG>(nMax),
                                  kernel_name(name).c_str(), 0, kEveryoneSignalAccess);
  const bool existed = h && ::GetLastError() == ERROR_ALREADY_EXISTS;
  SyncHandle made;
  KstStatus s = wrap(h, SyncKind::NamedSemaphore, &made);
  if (kst_failed(s)) return s;
  if (existed && !owner_is_trusted(h)) return KST_E_ACCESS_DENIED;
  *out = std::move(made);
  if (pbExisted) *pbExisted = existed;
  return KST_OK;
}

KstStatus sync_CreateNamedMutex(const std::string& name, bool bInitialOwner, SyncHandle* out, bool* pbExisted) {
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  HANDLE h = ::CreateMutexW(named_security(false), bInitialOwner, kernel_name(name).c_str());
  const bool existed = h && ::GetLastError() == ERROR_ALREADY_EXISTS;
  SyncHandle made;
  KstStatus s = wrap(h, SyncKind::NamedMutex, &made);
  if (kst_failed(s)) return s;
  if (existed && !owner_is_trusted(h)) return KST_E_ACCESS_DENIED;
  // The system ignores the wish to own an existing mutex; it is taken here when free at once.
  if (existed && bInitialOwner) ::WaitForSingleObject(h, 0);
  *out = std::move(made);
  if (pbExisted) *pbExisted = existed;
  return KST_OK;
}

KstStatus sync_OpenNamedSemaphore(const std::string& name, SyncHandle* out) {
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  HANDLE h = ::OpenSemaphoreW(kEveryoneSignalAccess, FALSE, kernel_name(name).c_str());
  if (!h && ::GetLastError() == ERROR_INVALID_HANDLE) return KST_E_NOT_FOUND;  // a name of another kind
  return wrap(h, SyncKind::NamedSemaphore, out);
}

KstStatus sync_OpenNamedEvent(const std::string& name, SyncHandle* out) {
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  HANDLE h = ::OpenEventW(kEveryoneSignalAccess, FALSE, kernel_name(name).c_str());
  if (!h && ::GetLastError() == ERROR_INVALID_HANDLE) return KST_E_NOT_FOUND;
  return wrap(h, SyncKind::NamedEvent, out);
}

SyncKind sync_Kind(const SyncObject* obj) { return obj->kind; }

KstStatus sync_SetEvent(SyncObject* obj) {
  if (!obj || !is_event(obj)) return KST_E_INVALID_ARG;
  return ::SetEvent(native(obj)) ? KST_OK : psys_StatusFromWin32(::GetLastError());
}

KstStatus sync_ResetEvent(SyncObject* obj) {
  if (!obj || !is_event(obj)) return KST_E_INVALID_ARG;
  return ::ResetEvent(native(obj)) ? KST_OK : psys_StatusFromWin32(::GetLastError());
}

KstStatus sync_ReleaseSemaphore(SyncObject* obj, uint32_t n, uint32_t* pnPrevious) {
  if (!obj || n < 1 || n > 0x7FFFFFFFu ||
      (obj->kind != SyncKind::Semaphore && obj->kind != SyncKind::NamedSemaphore))
    return KST_E_INVALID_ARG;
  LONG prev = 0;
  if (!::ReleaseSemaphore(native(obj), static_cast<LONG>(n), &prev)) {
    DWORD e = ::GetLastError();
    return e == ERROR_TOO_MANY_POSTS ? KST_E_TOO_MANY_POSTS : psys_StatusFromWin32(e);
  }
  if (pnPrevious) *pnPrevious = static_cast<uint32_t>(prev);
  return KST_OK;
}

KstStatus sync_ReleaseMutex(SyncObject* obj) {
  if (!obj || (obj->kind != SyncKind::Mutex && obj->kind != SyncKind::NamedMutex)) return KST_E_INVALID_ARG;
  if (::ReleaseMutex(native(obj))) return KST_OK;
  DWORD e = ::GetLastError();
  return e == ERROR_NOT_OWNER ? KST_E_NOT_OWNER : psys_StatusFromWin32(e);
}

uint32_t sync_Wait(SyncObject* obj, uint32_t nTimeoutMs) {
  if (!obj) return SYNC_WAIT_FAILED;
  return wait_result(::WaitForSingleObject(native(obj), nTimeoutMs), 1);
}

uint32_t sync_WaitAny(std::span<SyncObject* const> objs, uint32_t nTimeoutMs) {
  if (objs.empty() || objs.size() > SYNC_MAXIMUM_WAIT_OBJECTS) return SYNC_WAIT_FAILED;
  HANDLE handles[SYNC_MAXIMUM_WAIT_OBJECTS];
  for (size_t i = 0; i < objs.size(); ++i) {
    if (!objs[i]) return SYNC_WAIT_FAILED;
    handles[i] = native(objs[i]);
  }
  return wait_result(::WaitForMultipleObjects(static_cast<DWORD>(objs.size()), handles, FALSE, nTimeoutMs),
                     objs.size());
}

// A kernel wait wakes only when one of its own objects can be taken.
uint64_t sync_EmptyWakeups() { return 0; }
