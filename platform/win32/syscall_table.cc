// The call table of the Windows backend and the failures tests arm on it (platform/syscall.h).
#include "platform/win32/syscall_table.h"

#include <atomic>
#include <mutex>

namespace {

// The initialisers are positional, so they must follow the member order of PSysTable. g_armLock
// does not cover the table: replace an entry only while no other thread is calling a wrapper.
PSysTable g_table = {::CreateFileW, ::ReadFile, ::WriteFile, ::MoveFileExW, ::FlushFileBuffers,
                     ::CreateProcessW, ::LoadLibraryExW};

struct Armed {
  uint64_t nFailFrom = 0;  // the count at which failures start; 0: none armed
  uint32_t nRepeat = 0;
  DWORD nError = 0;
};

std::atomic<uint64_t> g_counts[PSYS_CALL_KINDS];
// Lets calls skip the mutex while nothing is armed. It stays true after an armed window has
// passed, until psys_ClearFaults.
std::atomic<bool> g_anyArmed{false};
std::mutex g_armLock;
Armed g_armed[PSYS_CALL_KINDS];

}  // namespace

PSysTable& psys_Table() { return g_table; }

bool psys_internal_Fails(PSysCall call) {
  const int k = static_cast<int>(call);
  // fetch_add gives the old count, so n is this call's own one-based number, distinct even when
  // threads call at once. Counting comes before the armed check because psys_FailNth works from
  // the calls already made.
  uint64_t n = g_counts[k].fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_anyArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(g_armLock);
  const Armed& a = g_armed[k];
  // The failing window is half open. With nFailFrom 7 and nRepeat 3, calls 7, 8 and 9 fail and
  // call 10 goes through.
  if (a.nFailFrom == 0 || n < a.nFailFrom || n >= a.nFailFrom + a.nRepeat) return false;
  ::SetLastError(a.nError);
  return true;
}

void psys_FailNth(PSysCall call, uint32_t nNth, int nError, uint32_t nRepeat) {
  const int k = static_cast<int>(call);
  std::lock_guard<std::mutex> lk(g_armLock);
  // nNth is relative to the calls made so far: after 5 calls, nNth 2 gives 7, the second call from
  // now. Arming a kind again replaces its previous window.
  g_armed[k].nFailFrom = g_counts[k].load() + (nNth == 0 ? 1 : nNth);
  g_armed[k].nRepeat = nRepeat == 0 ? 1 : nRepeat;
  // A last error of 0 would read as success, so 0 selects ERROR_IO_DEVICE.
  g_armed[k].nError = nError == 0 ? ERROR_IO_DEVICE : static_cast<DWORD>(nError);
  g_anyArmed.store(true, std::memory_order_release);
}

void psys_ClearFaults() {
  std::lock_guard<std::mutex> lk(g_armLock);
  g_anyArmed.store(false, std::memory_order_release);
  for (int k = 0; k < PSYS_CALL_KINDS; ++k) {
    g_armed[k] = Armed{};
    // Counts restart too, so psys_CallCount covers only the calls since the last clear.
    g_counts[k].store(0);
  }
}

uint64_t psys_CallCount(PSysCall call) { return g_counts[static_cast<int>(call)].load(); }

HANDLE psys_CreateFileW(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                        LPSECURITY_ATTRIBUTES sa) {
  if (psys_internal_Fails(PSysCall::Open)) return INVALID_HANDLE_VALUE;
  return g_table.CreateFileW(path, access, share, sa, disposition, flags, nullptr);
}
BOOL psys_ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done) {
  // An armed failure returns before the system call, so *done is left untouched.
  return psys_internal_Fails(PSysCall::Read) ? FALSE : g_table.ReadFile(h, buf, n, done, nullptr);
}
BOOL psys_WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done) {
  return psys_internal_Fails(PSysCall::Write) ? FALSE : g_table.WriteFile(h, buf, n, done, nullptr);
}
BOOL psys_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return psys_internal_Fails(PSysCall::Rename) ? FALSE : g_table.MoveFileExW(from, to, flags);
}
BOOL psys_FlushFileBuffers(HANDLE h) {
  return psys_internal_Fails(PSysCall::Sync) ? FALSE : g_table.FlushFileBuffers(h);
}
BOOL psys_CreateProcessW(LPCWSTR app, LPWSTR cmdline, BOOL inherit, DWORD flags, LPVOID env,
                         LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  if (psys_internal_Fails(PSysCall::Spawn)) return FALSE;
  return g_table.CreateProcessW(app, cmdline, nullptr, nullptr, inherit, flags, env, dir, si, pi);
}
HMODULE psys_LoadLibraryExW(LPCWSTR path, DWORD flags) {
  return psys_internal_Fails(PSysCall::LoadLibrary) ? nullptr : g_table.LoadLibraryExW(path, nullptr, flags);
}
