// POSIX backend of platform/sync.h.
//
// Divided into: the process-wide lock and condition variable; named-object helpers (names,
// companion files, flock with a time-out); object creation; signalling; waits.
//
// Lock rules: g_lock guards the state of every in-process object and every named mutex's
// owner and count; every change that could let a waiter proceed ends with g_cv.notify_all().
// Only non-blocking system calls (sem_trywait, sem_getvalue, flock LOCK_NB) are made under
// g_lock. A companion file's flock is taken without g_lock held, and g_lock is never taken
// while waiting for a companion flock, so the two cannot deadlock.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/posix/syscall_table.h"
#include "platform/runtime_dir.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NamedMutexState {
  std::string path;
  pid_t pid = 0;  // the process that opened fd: a child after fork must not share its flock
  PHandle fd;  // closing it also frees the flock if still held
  std::thread::id owner;
  uint32_t nCount = 0;
};

std::mutex g_lock;
std::condition_variable g_cv;
// All handles of one named mutex in this process share one state (guarded by g_lock).
std::map<std::string, std::weak_ptr<NamedMutexState>> g_namedMutexes;

constexpr int kCompanionLockMs = 2000;

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

// Semaphore names are global to the machine: the runtime directory's hash keeps two agents
// (or two tests) with different runtime directories apart.
std::string sem_name_for(const std::string& runtimeDir, const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : runtimeDir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("/kst.") + hex + "." + name;
}

// Takes an exclusive flock, giving up after ms milliseconds.
bool flock_timed(int fd, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct CompanionLock {
  int fd;
  bool bHeld;
  explicit CompanionLock(int f) : fd(f), bHeld(flock_timed(f, kCompanionLockMs)) {}
  ~CompanionLock() {
    if (bHeld) ::flock(fd, LOCK_UN);
  }
};

// Opens a file of the runtime directory for locking; read-only when this account may not
// write it (flock needs no write access).
int open_lock_file(const std::string& path, bool bCreate) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (bCreate ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

// Companion text: "<kind> <max> <manual>\n", kind 's' semaphore or 'e' event.
struct CompanionInfo {
  char cKind = 0;
  uint32_t nMax = 0;
  bool bManual = false;
};

bool read_companion(int fd, CompanionInfo* info) {
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  char kind = 0;
  unsigned long max = 0;
  int manual = 0;
  if (std::sscanf(buf, "%c %lu %d", &kind, &max, &manual) != 3) return false;
  if ((kind != 's' && kind != 'e') || max == 0 || max > SEM_VALUE_MAX) return false;
  info->cKind = kind;
  info->nMax = static_cast<uint32_t>(max);
  info->bManual = manual != 0;
  return true;
}

bool write_companion(int fd, const CompanionInfo& info) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%c %u %d\n", info.cKind, info.nMax, info.bManual ? 1 : 0);
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, buf, static_cast<size_t>(n), 0) == n;
}

}  // namespace

struct SyncObject {
  SyncKind kind;
  // Event (in-process)
  bool bManual = false;
  bool bSignaled = false;
  // Semaphore (in-process); nMax also for a named semaphore
  uint32_t nCount = 0;
  uint32_t nMax = 0;
  // Mutex (in-process)
  std::thread::id owner;
  uint32_t nRecursion = 0;
  // Named semaphore or event
  sem_t* sem = SEM_FAILED;
  PHandle companion;
  int fdCompanion = -1;  // companion's descriptor
  std::string semName;
  std::string companionPath;
  bool bCreator = false;
  // Named mutex
  std::shared_ptr<NamedMutexState> mutexState;

  explicit SyncObject(SyncKind k) : kind(k) {}
};

void SyncObjectDeleter::operator()(SyncObject* p) const {
  if (!p) return;
  if (p->sem != SEM_FAILED) {
    if (p->bCreator) {
      CompanionLock lock(p->fdCompanion);
      ::sem_unlink(p->semName.c_str());
      ::unlink(p->companionPath.c_str());
    }
    ::sem_close(p->sem);
  }
  if (p->mutexState) {
    std::lock_guard<std::mutex> lk(g_lock);
    // An owner that closes its last handle gives the mutex up, as the process's death would.
    auto it = g_namedMutexes.find(p->mutexState->path);
    if (p->mutexState.use_count() == 1 && it != g_namedMutexes.end() &&
        it->second.lock() == p->mutexState) {
      g_namedMutexes.erase(it);
    }
    p->mutexState.reset();
    g_cv.notify_all();
  }
  delete p;
}

// ---- in-process objects ----

KstStatus sync_CreateEvent(bool bManualReset, bool bInitialState, SyncHandle* out) {
  if (!out) return KST_E_INVALID_ARG;
  SyncHandle h(new SyncObject(SyncKind::Event));
  h->bManual = bManualReset;
  h->bSignaled = bInitialState;
  *out = std::move(h);
  return KST_OK;
}

KstStatus sync_CreateSemaphore(uint32_t nInitial, uint32_t nMax, SyncHandle* out) {
  if (!out || nMax == 0 || nInitial > nMax) return KST_E_INVALID_ARG;
  SyncHandle h(new SyncObject(SyncKind::Semaphore));
  h->nCount = nInitial;
  h->nMax = nMax;
  *out = std::move(h);
  return KST_OK;
}

KstStatus sync_CreateMutex(bool bInitialOwner, SyncHandle* out) {
  if (!out) return KST_E_INVALID_ARG;
  SyncHandle h(new SyncObject(SyncKind::Mutex));
  if (bInitialOwner) {
    h->owner = std::this_thread::get_id();
    h->nRecursion = 1;
  }
  *out = std::move(h);
  return KST_OK;
}

// ---- named semaphores and events ----

namespace {

KstStatus open_named_sem(const std::string& name, bool bCreate, const CompanionInfo& want,
                         uint32_t nInitial, SyncHandle* out, bool* pbExisted) {
  if (!out || !prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus s = prt_GetRuntimeDir(&dir);
  if (kst_failed(s)) return s;
  SyncHandle h(new SyncObject(want.cKind == 'e' ? SyncKind::NamedEvent : SyncKind::NamedSemaphore));
  h->semName = sem_name_for(dir, name);
  h->companionPath = dir + "/" + name + ".sem";
  h->companion.reset(open_lock_file(h->companionPath, bCreate));
  if (!h->companion.valid()) return from_errno(errno);
  h->fdCompanion = psys_Fd(h->companion);
  // Creation and first description happen under the companion lock, so an opener never sees
  // a semaphore without its maximum.
  CompanionLock lock(h->fdCompanion);
  if (!lock.bHeld) return KST_E_BUSY;
  bool bExisted = true;
  if (bCreate) {
    h->sem = ::sem_open(h->semName.c_str(), O_CREAT | O_EXCL, 0666, nInitial);
    if (h->sem != SEM_FAILED) {
      bExisted = false;
      // Open to every account without touching the process-wide umask (other threads may be
      // creating files meanwhile): glibc keeps named semaphores in /dev/shm as "sem.<name>".
      ::chmod(("/dev/shm/sem." + h->semName.substr(1)).c_str(), 0666);
    } else if (errno != EEXIST) {
      return from_errno(errno);
    }
  }
  if (h->sem == SEM_FAILED) {
    h->sem = ::sem_open(h->semName.c_str(), 0);
    if (h->sem == SEM_FAILED) return from_errno(errno);
  }
  CompanionInfo have;
  if (!bExisted || !read_companion(h->fdCompanion, &have)) {
    if (!bCreate) return KST_E_NOT_FOUND;  // a semaphore without description: not ours
    have = want;
    if (!write_companion(h->fdCompanion, have)) return KST_E_ACCESS_DENIED;
  }
  if (bCreate && (have.cKind != want.cKind || (want.cKind == 'e' && have.bManual != want.bManual))) {
    return KST_E_INVALID_ARG;
  }
  if (!bCreate && have.cKind != want.cKind) return KST_E_INVALID_ARG;
  h->bCreator = !bExisted;
  h->nMax = have.nMax;
  h->bManual = have.bManual;
  if (pbExisted) *pbExisted = bExisted;
  *out = std::move(h);
  return KST_OK;
}

}  // namespace

KstStatus sync_CreateNamedSemaphore(const std::string& name, uint32_t nInitial, uint32_t nMax,
                                    SyncHandle* out, bool* pbExisted) {
  if (nMax == 0 || nInitial > nMax || nMax > SEM_VALUE_MAX) return KST_E_INVALID_ARG;
  return open_named_sem(name, true, CompanionInfo{'s', nMax, false}, nInitial, out, pbExisted);
}

KstStatus sync_OpenNamedSemaphore(const std::string& name, SyncHandle* out) {
  return open_named_sem(name, false, CompanionInfo{'s', 0, false}, 0, out, nullptr);
}

KstStatus sync_CreateNamedEvent(const std::string& name, bool bManualReset, bool bInitialState,
                                SyncHandle* out, bool* pbExisted) {
  return open_named_sem(name, true, CompanionInfo{'e', 1, bManualReset}, bInitialState ? 1 : 0,
                        out, pbExisted);
}

KstStatus sync_OpenNamedEvent(const std::string& name, SyncHandle* out) {
  return open_named_sem(name, false, CompanionInfo{'e', 1, false}, 0, out, nullptr);
}

// ---- named mutexes ----

KstStatus sync_CreateNamedMutex(const std::string& name, bool bInitialOwner, SyncHandle* out,
                                bool* pbExisted) {
  if (!out || !prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus s = prt_GetRuntimeDir(&dir);
  if (kst_failed(s)) return s;
  std::string path = dir + "/" + name + ".lock";
  SyncHandle h(new SyncObject(SyncKind::NamedMutex));
  std::lock_guard<std::mutex> lk(g_lock);
  bool bExisted = false;
  auto it = g_namedMutexes.find(path);
  if (it != g_namedMutexes.end()) h->mutexState = it->second.lock();
  if (h->mutexState && h->mutexState->pid != ::getpid()) {
    // Inherited through fork: the open file description (and any flock on it) is the
    // parent's, so this process needs its own. Handles inherited through fork are not for use.
    h->mutexState.reset();
  }
  if (h->mutexState) {
    bExisted = true;
  } else {
    auto st = std::make_shared<NamedMutexState>();
    st->path = path;
    st->pid = ::getpid();
    st->fd.reset(open_lock_file(path, true));
    if (!st->fd.valid()) return from_errno(errno);
    if (::flock(psys_Fd(st->fd), LOCK_EX | LOCK_NB) == 0) {
      ::flock(psys_Fd(st->fd), LOCK_UN);
    } else {
      bExisted = true;  // another process holds it
    }
    g_namedMutexes[path] = st;
    h->mutexState = std::move(st);
  }
  if (bInitialOwner) {
    NamedMutexState& st = *h->mutexState;
    std::thread::id me = std::this_thread::get_id();
    if (st.nCount > 0 && st.owner == me) {
      ++st.nCount;
    } else if (st.nCount == 0 && ::flock(psys_Fd(st.fd), LOCK_EX | LOCK_NB) == 0) {
      st.owner = me;
      st.nCount = 1;
    }
  }
  if (pbExisted) *pbExisted = bExisted;
  *out = std::move(h);
  return KST_OK;
}

SyncKind sync_Kind(const SyncObject* obj) { return obj->kind; }

// ---- signalling ----

KstStatus sync_SetEvent(SyncObject* obj) {
  if (!obj) return KST_E_INVALID_ARG;
  if (obj->kind == SyncKind::Event) {
    std::lock_guard<std::mutex> lk(g_lock);
    obj->bSignaled = true;
    g_cv.notify_all();
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedEvent) return KST_E_INVALID_ARG;
  CompanionLock lock(obj->fdCompanion);
  if (!lock.bHeld) return KST_E_BUSY;
  int v = 0;
  if (::sem_getvalue(obj->sem, &v) != 0) return KST_E_FAIL;
  if (v <= 0 && ::sem_post(obj->sem) != 0) return KST_E_FAIL;
  std::lock_guard<std::mutex> lk(g_lock);
  g_cv.notify_all();
  return KST_OK;
}

KstStatus sync_ResetEvent(SyncObject* obj) {
  if (!obj) return KST_E_INVALID_ARG;
  if (obj->kind == SyncKind::Event) {
    std::lock_guard<std::mutex> lk(g_lock);
    obj->bSignaled = false;
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedEvent) return KST_E_INVALID_ARG;
  CompanionLock lock(obj->fdCompanion);
  if (!lock.bHeld) return KST_E_BUSY;
  while (::sem_trywait(obj->sem) == 0) {
  }
  return KST_OK;
}

KstStatus sync_ReleaseSemaphore(SyncObject* obj, uint32_t n, uint32_t* pnPrevious) {
  if (!obj || n == 0) return KST_E_INVALID_ARG;
  if (obj->kind == SyncKind::Semaphore) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (n > obj->nMax - obj->nCount) return KST_E_TOO_MANY_POSTS;
    if (pnPrevious) *pnPrevious = obj->nCount;
    obj->nCount += n;
    g_cv.notify_all();
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedSemaphore) return KST_E_INVALID_ARG;
  // Waiters only ever lower the value, so checking under the companion lock and posting
  // before it is dropped keeps every releaser within the maximum.
  CompanionLock lock(obj->fdCompanion);
  if (!lock.bHeld) return KST_E_BUSY;
  int v = 0;
  if (::sem_getvalue(obj->sem, &v) != 0) return KST_E_FAIL;
  uint32_t cur = v < 0 ? 0 : static_cast<uint32_t>(v);
  if (cur > obj->nMax || n > obj->nMax - cur) return KST_E_TOO_MANY_POSTS;
  for (uint32_t i = 0; i < n; ++i) {
    if (::sem_post(obj->sem) != 0) return KST_E_FAIL;
  }
  if (pnPrevious) *pnPrevious = cur;
  std::lock_guard<std::mutex> lk(g_lock);
  g_cv.notify_all();
  return KST_OK;
}

KstStatus sync_ReleaseMutex(SyncObject* obj) {
  if (!obj) return KST_E_INVALID_ARG;
  std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lk(g_lock);
  if (obj->kind == SyncKind::Mutex) {
    if (obj->nRecursion == 0 || obj->owner != me) return KST_E_NOT_OWNER;
    if (--obj->nRecursion == 0) {
      obj->owner = std::thread::id();
      g_cv.notify_all();
    }
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedMutex) return KST_E_INVALID_ARG;
  NamedMutexState& st = *obj->mutexState;
  if (st.nCount == 0 || st.owner != me) return KST_E_NOT_OWNER;
  if (--st.nCount == 0) {
    st.owner = std::thread::id();
    ::flock(psys_Fd(st.fd), LOCK_UN);
    g_cv.notify_all();
  }
  return KST_OK;
}

// ---- waits ----

namespace {

bool is_named(const SyncObject* o) {
  return o->kind == SyncKind::NamedEvent || o->kind == SyncKind::NamedSemaphore ||
         o->kind == SyncKind::NamedMutex;
}

// Takes the object when it is available. Caller holds g_lock.
bool try_take(SyncObject* o, std::thread::id me) {
  switch (o->kind) {
    case SyncKind::Event:
      if (!o->bSignaled) return false;
      if (!o->bManual) o->bSignaled = false;
      return true;
    case SyncKind::Semaphore:
      if (o->nCount == 0) return false;
      --o->nCount;
      return true;
    case SyncKind::Mutex:
      if (o->nRecursion > 0 && o->owner != me) return false;
      o->owner = me;
      ++o->nRecursion;
      return true;
    case SyncKind::NamedEvent:
      if (o->bManual) {
        int v = 0;
        return ::sem_getvalue(o->sem, &v) == 0 && v > 0;
      }
      return ::sem_trywait(o->sem) == 0;
    case SyncKind::NamedSemaphore:
      return ::sem_trywait(o->sem) == 0;
    case SyncKind::NamedMutex: {
      NamedMutexState& st = *o->mutexState;
      if (st.nCount > 0) {
        if (st.owner != me) return false;
        ++st.nCount;
        return true;
      }
      if (::flock(psys_Fd(st.fd), LOCK_EX | LOCK_NB) != 0) return false;
      st.owner = me;
      st.nCount = 1;
      return true;
    }
  }
  return false;
}

// One semaphore that only its own posts can make available: block in the kernel.
uint32_t wait_one_sem(sem_t* sem, uint32_t nTimeoutMs) {
  if (nTimeoutMs == SYNC_INFINITE) {
    while (::sem_wait(sem) != 0) {
      if (errno != EINTR) return SYNC_WAIT_FAILED;
    }
    return SYNC_WAIT_OBJECT_0;
  }
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += nTimeoutMs / 1000;
  ts.tv_nsec += static_cast<long>(nTimeoutMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  while (::sem_clockwait(sem, CLOCK_MONOTONIC, &ts) != 0) {
    if (errno == ETIMEDOUT) return SYNC_WAIT_TIMEOUT;
    if (errno != EINTR) return SYNC_WAIT_FAILED;
  }
  return SYNC_WAIT_OBJECT_0;
}

}  // namespace

uint32_t sync_WaitAny(std::span<SyncObject* const> objs, uint32_t nTimeoutMs) {
  if (objs.empty() || objs.size() > SYNC_MAXIMUM_WAIT_OBJECTS) return SYNC_WAIT_FAILED;
  bool bAnyNamed = false;
  for (SyncObject* o : objs) {
    if (!o) return SYNC_WAIT_FAILED;
    bAnyNamed = bAnyNamed || is_named(o);
  }
  if (objs.size() == 1 && (objs[0]->kind == SyncKind::NamedSemaphore ||
                           (objs[0]->kind == SyncKind::NamedEvent && !objs[0]->bManual))) {
    return wait_one_sem(objs[0]->sem, nTimeoutMs);
  }
  const std::thread::id me = std::this_thread::get_id();
  const bool bInfinite = nTimeoutMs == SYNC_INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bInfinite ? 0 : nTimeoutMs);
  const auto slice = std::chrono::milliseconds(SYNC_POLL_SLICE_MS);
  std::unique_lock<std::mutex> lk(g_lock);
  for (;;) {
    for (size_t i = 0; i < objs.size(); ++i) {
      if (try_take(objs[i], me)) return SYNC_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
    }
    Clock::time_point now = Clock::now();
    if (!bInfinite && now >= deadline) return SYNC_WAIT_TIMEOUT;
    if (bAnyNamed) {
      Clock::time_point until = now + slice;
      if (!bInfinite) until = std::min(until, deadline);
      g_cv.wait_until(lk, until);
    } else if (bInfinite) {
      g_cv.wait(lk);
    } else {
      g_cv.wait_until(lk, deadline);
    }
  }
}

uint32_t sync_Wait(SyncObject* obj, uint32_t nTimeoutMs) {
  SyncObject* one[1] = {obj};
  return sync_WaitAny(one, nTimeoutMs);
}
