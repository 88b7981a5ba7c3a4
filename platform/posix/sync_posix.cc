// POSIX backend of platform/sync.h.
//
// Divided into: the process-wide lock and condition variable; named-object helpers (names,
// companion files, flock with a time-out); object creation; signalling; waits.
//
// Lock rules: g_lock guards the state of every in-process object and every named mutex's
// owner and count, and the list of waits registered on each object; every change that could
// let a waiter proceed wakes the waits registered on that object only (wake_waiters).
// Only non-blocking system calls (sem_trywait, sem_getvalue, flock LOCK_NB) are made under
// g_lock. A companion file's flock is taken without g_lock held, and g_lock is never taken
// while waiting for a companion flock, so the two cannot deadlock.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/syscall_table.h"
#include "platform/runtime_dir.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// One wait in progress: registered on every object of its list, woken only by theirs.
struct Waiter {
  std::condition_variable cv;
};

struct NamedMutexState {
  std::string path;
  pid_t pid = 0;  // the process that opened fd: a child after fork must not share its flock
  PHandle fd;  // closing it also frees the flock if still held
  std::thread::id owner;
  uint32_t nCount = 0;
  std::vector<Waiter*> waiters;  // of every handle of the name in this process
};

std::mutex g_lock;
std::atomic<uint64_t> g_nEmptyWakeups{0};
// All handles of one named mutex in this process share one state (guarded by g_lock).
std::map<std::string, std::weak_ptr<NamedMutexState>> g_namedMutexes;

constexpr int kCompanionLockMs = 2000;

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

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

// The lock around a named semaphore's creation and releases. Without a lock file (an account
// that may not open it) the caller goes on unlocked: only the maximum's check across
// processes is then best effort for that caller.
struct CompanionLock {
  int fd;
  bool bHeld;
  explicit CompanionLock(int f) : fd(f), bHeld(f < 0 || flock_timed(f, kCompanionLockMs)) {}
  ~CompanionLock() {
    if (bHeld && fd >= 0) ::flock(fd, LOCK_UN);
  }
};

// Opens (or creates) a lock file of the runtime directory: mode 0600, so no other account can
// open it, and so none can take the lock and keep the owner's names from being made.
int open_lock_file(const std::string& path, bool bCreate) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (bCreate ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);  // a file left by an older build may be wider
  return fd;
}

// Wanted shape of a named semaphore or event.
struct CompanionInfo {
  char cKind = 0;
  uint32_t nMax = 0;
  bool bManual = false;
};

// A named semaphore or event is this record in the file "<runtime dir>/<name>.sem", mapped by
// every process that uses it: the system's semaphore shared between processes plus what
// describes it. So the object lives exactly as long as its file (the runtime directory), not
// as long as any process, and producers that hold it reach whichever owner opens it next.
constexpr uint32_t kSharedMagic = 0x4B534D31;  // 'KSM1', written last once the rest is ready
struct SharedSem {
  std::atomic<uint32_t> magic;
  uint32_t kind;  // 's' or 'e'
  uint32_t max;
  uint32_t manual;
  sem_t sem;
};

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
  sem_t* sem = nullptr;          // inside `shared`
  SharedSem* shared = nullptr;   // the mapped file
  PHandle lockFile;
  int fdLock = -1;  // the lock file's descriptor, -1 for an account that may not open it
  // Named mutex
  std::shared_ptr<NamedMutexState> mutexState;
  // Waits registered on this object (a named mutex keeps them in its shared state).
  std::vector<Waiter*> waiters;

  explicit SyncObject(SyncKind k) : kind(k) {}
};

namespace {

std::vector<Waiter*>& waiters_of(SyncObject* o) { return o->mutexState ? o->mutexState->waiters : o->waiters; }

// Wakes the waits registered on obj. Caller holds g_lock.
void wake_waiters(SyncObject* obj) {
  for (Waiter* w : waiters_of(obj)) w->cv.notify_one();
}

}  // namespace

void SyncObjectDeleter::operator()(SyncObject* p) const {
  if (!p) return;
  // The name stays when its creator closes it: holders of the name (event producers) keep
  // reaching the next owner that opens it, across the owner's restarts.
  if (p->shared) ::munmap(p->shared, sizeof(SharedSem));
  if (p->mutexState) {
    std::lock_guard<std::mutex> lk(g_lock);
    // An owner that closes its last handle gives the mutex up, as the process's death would.
    auto it = g_namedMutexes.find(p->mutexState->path);
    if (p->mutexState.use_count() == 1 && it != g_namedMutexes.end() &&
        it->second.lock() == p->mutexState) {
      g_namedMutexes.erase(it);
    }
    for (Waiter* w : p->mutexState->waiters) w->cv.notify_one();
    p->mutexState.reset();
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
  const std::string path = dir + "/" + name + ".sem";
  h->lockFile.reset(open_lock_file(path + ".lock", bCreate));
  if (!h->lockFile.valid() && errno != EACCES && errno != EPERM && errno != ENOENT) return from_errno(errno);
  h->fdLock = h->lockFile.valid() ? psys_Fd(h->lockFile) : -1;
  // Creation and description happen under the lock, so an opener never sees a half-made one.
  CompanionLock lock(h->fdLock);
  if (!lock.bHeld) return KST_E_BUSY;
  PHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (bCreate ? O_CREAT : 0), 0666));
  if (!fd.valid()) return from_errno(errno);
  struct stat st;
  if (::fstat(psys_Fd(fd), &st) != 0) return from_errno(errno);
  const bool bNew = st.st_size == 0;
  if (bNew) {
    // Only the owner of the lock file makes one; every account may post and wait on it.
    if (!bCreate || h->fdLock < 0) return KST_E_NOT_FOUND;
    (void)::fchmod(psys_Fd(fd), 0666);
    if (::ftruncate(psys_Fd(fd), sizeof(SharedSem)) != 0) return from_errno(errno);
  } else if (static_cast<size_t>(st.st_size) != sizeof(SharedSem)) {
    return KST_E_NOT_FOUND;  // not one of ours
  }
  void* m = ::mmap(nullptr, sizeof(SharedSem), PROT_READ | PROT_WRITE, MAP_SHARED, psys_Fd(fd), 0);
  if (m == MAP_FAILED) return from_errno(errno);
  h->shared = static_cast<SharedSem*>(m);
  SharedSem& sh = *h->shared;
  if (bNew) {
    sh.kind = static_cast<uint32_t>(want.cKind);
    sh.max = want.nMax;
    sh.manual = want.bManual ? 1 : 0;
    if (::sem_init(&sh.sem, 1, nInitial) != 0) return from_errno(errno);
    sh.magic.store(kSharedMagic, std::memory_order_release);
  } else if (sh.magic.load(std::memory_order_acquire) != kSharedMagic || (sh.kind != 's' && sh.kind != 'e') ||
             sh.max == 0 || sh.max > SEM_VALUE_MAX) {
    return KST_E_NOT_FOUND;  // not (yet) a described object
  }
  const char kind = static_cast<char>(sh.kind);
  if (kind != want.cKind || (bCreate && want.cKind == 'e' && (sh.manual != 0) != want.bManual))
    return KST_E_INVALID_ARG;
  h->sem = &sh.sem;
  h->nMax = sh.max;
  h->bManual = sh.manual != 0;
  if (pbExisted) *pbExisted = !bNew;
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
    wake_waiters(obj);
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedEvent) return KST_E_INVALID_ARG;
  CompanionLock lock(obj->fdLock);
  if (!lock.bHeld) return KST_E_BUSY;
  int v = 0;
  if (::sem_getvalue(obj->sem, &v) != 0) return KST_E_FAIL;
  if (v <= 0 && ::sem_post(obj->sem) != 0) return KST_E_FAIL;
  std::lock_guard<std::mutex> lk(g_lock);
  wake_waiters(obj);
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
  CompanionLock lock(obj->fdLock);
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
    wake_waiters(obj);
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedSemaphore) return KST_E_INVALID_ARG;
  // Waiters only ever lower the value, so checking under the companion lock and posting
  // before it is dropped keeps every releaser within the maximum.
  CompanionLock lock(obj->fdLock);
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
  wake_waiters(obj);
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
      wake_waiters(obj);
    }
    return KST_OK;
  }
  if (obj->kind != SyncKind::NamedMutex) return KST_E_INVALID_ARG;
  NamedMutexState& st = *obj->mutexState;
  if (st.nCount == 0 || st.owner != me) return KST_E_NOT_OWNER;
  if (--st.nCount == 0) {
    st.owner = std::thread::id();
    ::flock(psys_Fd(st.fd), LOCK_UN);
    wake_waiters(obj);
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
  for (size_t i = 0; i < objs.size(); ++i) {
    if (try_take(objs[i], me)) return SYNC_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
  }
  // Registered on each object, so only a change of one of them wakes this wait.
  Waiter self;
  for (SyncObject* o : objs) waiters_of(o).push_back(&self);
  struct Unregister {
    std::span<SyncObject* const> objs;
    Waiter* w;
    ~Unregister() {
      for (SyncObject* o : objs) {
        auto& ws = waiters_of(o);
        ws.erase(std::find(ws.begin(), ws.end(), w));
      }
    }
  } unregister{objs, &self};
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!bInfinite && now >= deadline) return SYNC_WAIT_TIMEOUT;
    std::cv_status woke;
    if (bAnyNamed) {
      Clock::time_point until = now + slice;
      if (!bInfinite) until = std::min(until, deadline);
      woke = self.cv.wait_until(lk, until);
    } else if (bInfinite) {
      self.cv.wait(lk);
      woke = std::cv_status::no_timeout;
    } else {
      woke = self.cv.wait_until(lk, deadline);
    }
    for (size_t i = 0; i < objs.size(); ++i) {
      if (try_take(objs[i], me)) return SYNC_WAIT_OBJECT_0 + static_cast<uint32_t>(i);
    }
    if (woke == std::cv_status::no_timeout) g_nEmptyWakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t sync_EmptyWakeups() { return g_nEmptyWakeups.load(std::memory_order_relaxed); }

uint32_t sync_Wait(SyncObject* obj, uint32_t nTimeoutMs) {
  SyncObject* one[1] = {obj};
  return sync_WaitAny(one, nTimeoutMs);
}
