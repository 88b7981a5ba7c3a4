// The call table of the POSIX backend and the failures tests arm on it (platform/syscall.h).
#include "platform/posix/syscall_table.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// Routes the backend's system calls through a replaceable table and lets a test make chosen ones
// fail. Each wrapper first asks psys_internal_Fails, which counts the call under its kind and
// compares that count with the armed range; a hit returns failure with errno set and never reaches
// the table. Counters are atomic, while the armed ranges are guarded by g_armLock.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }

// ::open and ::openat are variadic, so they need the fixed-argument functions above to fit the
// table's pointer types.
PSysTable g_table = {sys_open, sys_openat, ::read, ::write, ::pwrite, ::writev, ::mkostemp, ::rename,
                     ::fsync, ::posix_spawn, ::dlopen};

struct Armed {
  uint64_t nFailFrom = 0;  // the count at which failures start; 0: none armed
  uint32_t nRepeat = 0;
  int nError = 0;
};

std::atomic<uint64_t> g_counts[PSYS_CALL_KINDS];
std::atomic<bool> g_anyArmed{false};
std::mutex g_armLock;
Armed g_armed[PSYS_CALL_KINDS];

}  // namespace

// The wrappers read the table without a lock, so replace entries only while no other thread is
// calling them.
PSysTable& psys_Table() { return g_table; }

bool psys_internal_Fails(PSysCall call) {
  const int k = static_cast<int>(call);
  // fetch_add gives the old value, so the first call is number 1 and 0 stays free to mean nothing
  // armed.
  uint64_t n = g_counts[k].fetch_add(1, std::memory_order_relaxed) + 1;
  // Keeps ordinary calls off the mutex; the count has been taken by then, so psys_CallCount works
  // with nothing armed.
  if (!g_anyArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(g_armLock);
  const Armed& a = g_armed[k];
  // The range is half open: nFailFrom 8 with nRepeat 2 fails calls 8 and 9, and call 10 goes
  // through.
  if (a.nFailFrom == 0 || n < a.nFailFrom || n >= a.nFailFrom + a.nRepeat) return false;
  errno = a.nError;
  return true;
}

void psys_FailNth(PSysCall call, uint32_t nNth, int nError, uint32_t nRepeat) {
  const int k = static_cast<int>(call);
  std::lock_guard<std::mutex> lk(g_armLock);
  // nNth counts from now, not from process start: after 5 calls, nNth 3 gives 8. Zero means the
  // next call. Arming a kind again replaces its earlier range.
  g_armed[k].nFailFrom = g_counts[k].load() + (nNth == 0 ? 1 : nNth);
  g_armed[k].nRepeat = nRepeat == 0 ? 1 : nRepeat;
  g_armed[k].nError = nError == 0 ? EIO : nError;
  g_anyArmed.store(true, std::memory_order_release);
}

void psys_ClearFaults() {
  std::lock_guard<std::mutex> lk(g_armLock);
  g_anyArmed.store(false, std::memory_order_release);
  for (int k = 0; k < PSYS_CALL_KINDS; ++k) {
    g_armed[k] = Armed{};
    // Counts restart too, so a psys_CallCount value taken earlier cannot be compared with one
    // taken after this.
    g_counts[k].store(0);
  }
}

uint64_t psys_CallCount(PSysCall call) { return g_counts[static_cast<int>(call)].load(); }

int psys_open(const char* path, int flags, mode_t mode) {
  return psys_internal_Fails(PSysCall::Open) ? -1 : g_table.open(path, flags, mode);
}
int psys_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return psys_internal_Fails(PSysCall::Open) ? -1 : g_table.openat(dirfd, path, flags, mode);
}
ssize_t psys_read(int fd, void* buf, size_t n) {
  return psys_internal_Fails(PSysCall::Read) ? -1 : g_table.read(fd, buf, n);
}
ssize_t psys_write(int fd, const void* buf, size_t n) {
  return psys_internal_Fails(PSysCall::Write) ? -1 : g_table.write(fd, buf, n);
}
ssize_t psys_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return psys_internal_Fails(PSysCall::Write) ? -1 : g_table.pwrite(fd, buf, n, offset);
}
ssize_t psys_writev(int fd, const iovec* iov, int n) {
  return psys_internal_Fails(PSysCall::Write) ? -1 : g_table.writev(fd, iov, n);
}
int psys_mkostemp(char* pattern, int flags) {
  // Shares the Open counter with open and openat, so an nNth for Open must include temporary
  // files.
  return psys_internal_Fails(PSysCall::Open) ? -1 : g_table.mkostemp(pattern, flags);
}
int psys_rename(const char* from, const char* to) {
  return psys_internal_Fails(PSysCall::Rename) ? -1 : g_table.rename(from, to);
}
int psys_fsync(int fd) { return psys_internal_Fails(PSysCall::Sync) ? -1 : g_table.fsync(fd); }
int psys_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  // posix_spawn reports its failure as its result, not in errno.
  if (psys_internal_Fails(PSysCall::Spawn)) return errno;
  return g_table.posix_spawn(pid, path, actions, attr, argv, envp);
}
void* psys_dlopen(const char* path, int flags) {
  // An injected failure sets errno only; dlerror has no message for it.
  return psys_internal_Fails(PSysCall::LoadLibrary) ? nullptr : g_table.dlopen(path, flags);
}
