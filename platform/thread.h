// Threads: starting a function on its own thread, joining with a time-out, the current
// thread's id and sleeping. No call throws; an exception that escapes the thread's function
// is caught and dropped (it never ends the process).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "common/status.h"

constexpr uint32_t PTHR_INFINITE = 0xFFFFFFFFu;

struct PThreadState;  // shared by the owner and the running thread

// Owner of a started thread. Move-only. Destroying an owner whose thread still runs detaches
// the thread: it runs on and ends by itself, so its function must not use anything the owner's
// scope frees. Join first wherever that matters (the agent always does). An owner is used by
// one thread at a time.
struct PThread {
  std::shared_ptr<PThreadState> pState;

  PThread() = default;
  PThread(PThread&&) noexcept = default;
  PThread& operator=(PThread&& o) noexcept;
  PThread(const PThread&) = delete;
  PThread& operator=(const PThread&) = delete;
  ~PThread();
};

// Starts fn on a new thread. KST_E_FAIL when no thread can be had (*out then holds none).
KstStatus pthr_Start(std::function<void()> fn, PThread* out);
KstStatus pthr_Start(void (*fn)(void*), void* context, PThread* out);

// Waits until the thread's function has returned, at most timeoutMs (PTHR_INFINITE: no
// limit). KST_OK: it has ended and is joined (t holds no thread afterwards); KST_E_TIMEOUT:
// still running, t still owns it and may be joined again; KST_E_INVALID_ARG: t holds no
// thread. A thread must not join itself (KST_E_INVALID_ARG).
KstStatus pthr_Join(PThread& t, uint32_t timeoutMs);

// Whether t holds a thread whose function is still running.
bool pthr_IsRunning(const PThread& t);

// The id of t's thread (as pthr_CurrentId gives on it), 0 when t holds none.
uint32_t pthr_Id(const PThread& t);

// The calling thread's system-wide id (the kernel's thread id), never 0.
uint32_t pthr_CurrentId();

void pthr_SleepMs(uint32_t ms);
