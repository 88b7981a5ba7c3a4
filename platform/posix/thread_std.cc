// platform/thread.h on std::thread, shared by every backend (each gives pthr_CurrentId). The
// time-out of a join waits on a condition the thread signals when its function returns; the
// real join follows at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.h"

struct PThreadState {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended;
  bool bDone = false;    // guarded by mutex
  uint32_t nTid = 0;     // set before start returns; read-only afterwards
};

namespace {

void detach_or_join(PThread& t) {
  if (!t.pState) return;
  PThreadState& s = *t.pState;
  if (s.thread.joinable()) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      done = s.bDone;
    }
    // A finished thread is joined (it is past its function); a running one is let go and
    // keeps the shared state alive until it ends.
    if (done && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
    else s.thread.detach();
  }
  t.pState.reset();
}

}  // namespace

PThread& PThread::operator=(PThread&& o) noexcept {
  if (this != &o) {
    detach_or_join(*this);
    pState = std::move(o.pState);
  }
  return *this;
}

PThread::~PThread() { detach_or_join(*this); }

KstStatus pthr_Start(std::function<void()> fn, PThread* out) {
  detach_or_join(*out);
  if (!fn) return KST_E_INVALID_ARG;
  try {
    auto state = std::make_shared<PThreadState>();
    std::mutex started_mutex;
    std::condition_variable started;
    bool have_tid = false;
    state->thread = std::thread([state, fn = std::move(fn), &started_mutex, &started, &have_tid]() mutable {
      {
        // Notified under the lock: the starter cannot return (and free these) before it ends.
        std::lock_guard<std::mutex> lock(started_mutex);
        state->nTid = pthr_CurrentId();
        have_tid = true;
        started.notify_one();
      }
      try {
        fn();
      } catch (...) {
        // An escaping exception would end the process; the thread just ends.
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->bDone = true;
      }
      state->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(started_mutex);
    started.wait(lock, [&] { return have_tid; });
    out->pState = std::move(state);
    return KST_OK;
  } catch (...) {
    return KST_E_FAIL;
  }
}

KstStatus pthr_Start(void (*fn)(void*), void* context, PThread* out) {
  if (!fn) return KST_E_INVALID_ARG;
  return pthr_Start(std::function<void()>([fn, context] { fn(context); }), out);
}

KstStatus pthr_Join(PThread& t, uint32_t timeoutMs) {
  if (!t.pState || !t.pState->thread.joinable()) return KST_E_INVALID_ARG;
  PThreadState& s = *t.pState;
  if (s.thread.get_id() == std::this_thread::get_id()) return KST_E_INVALID_ARG;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    auto done = [&] { return s.bDone; };
    if (timeoutMs == PTHR_INFINITE) s.ended.wait(lock, done);
    else if (!s.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) return KST_E_TIMEOUT;
  }
  s.thread.join();
  t.pState.reset();
  return KST_OK;
}

bool pthr_IsRunning(const PThread& t) {
  if (!t.pState) return false;
  std::lock_guard<std::mutex> lock(t.pState->mutex);
  return !t.pState->bDone;
}

uint32_t pthr_Id(const PThread& t) { return t.pState ? t.pState->nTid : 0; }

void pthr_SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
