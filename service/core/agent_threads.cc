// The five worker threads. Each sleeps until its next due time or an event: the stop event
// ends every loop at once; the main loop and the network-message thread are woken by their
// wake events; the event trigger blocks on the trigger semaphore itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <string>

#include "libs/comn/machine.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_schedule.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_status.h"
#include "service/core/agent_system.h"
#include "service/core/agent_tasks.h"
#include "service/core/agent_threads.h"
#include "service/core/agent_uimsg.h"
#include "service/core/agent_wake.h"
#include "service/core/agentlog.h"
#include "service/events/evt_upload.h"
#include "service/policy/policy_enforce.h"
#include "service/policy/policy_store.h"
#include "service/props/props_agent.h"

namespace {

// A wait never sleeps longer than this, so a clock set back or forward is caught up with.
constexpr uint32_t kLongestWaitMs = 60000;
// A due time that has passed without being handled is looked at again after the period of
// the loop that owns it, never in a tight loop.
constexpr uint32_t kMainLoopPeriodMs = 500;
constexpr uint32_t kNetMessagePeriodMs = 1000;

std::atomic<bool> g_bTriggerWaiting{false};
// A release beyond the maximum (999,999 uncollected events) only loses that count.
constexpr const char* kGiveBack = "the count is given back; past the maximum it is lost";  // the event trigger thread sleeps on the semaphore

bool WaitStop(uint32_t ms) { return sync_Wait(g_hStopEvent.get(), ms) != SYNC_WAIT_TIMEOUT; }

bool StopIsSet() { return WaitStop(0); }

// Waits for the stop event or `wake` at most ms; true when the stop event is set.
bool WaitStopOrWake(SyncObject* wake, uint32_t ms) {
  SyncObject* objs[2] = {g_hStopEvent.get(), wake};
  uint32_t r = sync_WaitAny(std::span<SyncObject* const>(objs, 2), ms);
  return r != SYNC_WAIT_TIMEOUT && r != SYNC_WAIT_OBJECT_0 + 1;
}

// Milliseconds until the calendar second `due` (seconds since 1970); `overdue` once it passed.
uint32_t MsUntil(int64_t due, uint32_t overdue) {
  using namespace std::chrono;
  int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t left = due * 1000 - nowMs;
  if (agent_Now() >= due || left <= 0) return overdue;
  return uint32_t(std::min<int64_t>(left, kLongestWaitMs));
}

// The main loop's next look: the due contact (when one may start) and the policy timer. An
// overdue policy time does not drive the wait: enforcement moves it on when it runs.
uint32_t MainLoopWaitMs() {
  uint32_t ms = kLongestWaitMs;
  if (!g_bBusy && (g_nCommInterval > 0 || g_bCommBroughtForward))
    ms = std::min(ms, MsUntil(g_tNextComm, kMainLoopPeriodMs));
  if (g_tNextPolicy > agent_Now()) ms = std::min(ms, MsUntil(g_tNextPolicy, kMainLoopPeriodMs));
  if (agent_SchedulerWantsTicks()) ms = std::min(ms, kMainLoopPeriodMs);
  return ms;
}

// The count of the trigger semaphore, read by taking one and giving it back at once.
bool TriggerPending() {
  if (sync_Wait(g_hEventTrigger.get(), 0) != SYNC_WAIT_OBJECT_0) return false;
  kst_ignore(sync_ReleaseSemaphore(g_hEventTrigger.get(), 1), kGiveBack);
  return true;
}

void OnDialUp(int32_t found) {
  if (!found) return;
  agentlog_Info(agentlog_GetText(1).c_str());
  for (;;) {
    if (!g_bBusy) {
      kst_ignore(props_Collect(), "always 0");
      kst_ignore(props_QueueReport(1), "the next dial-up tries again");
      kst_ignore(evt_QueueEventFiles(0), "the next dial-up tries again");
      kst_ignore(asspipe_Communicate(g_hSpipe, 1, 0, 1), "its end arrives as a closed connection");
      g_bDialUpSent = 1;
      return;
    }
    pthr_SleepMs(200);
    if (g_bDialUpSent || StopIsSet()) return;
  }
}

}  // namespace

void agent_MainLoopThread(void (*pfnRequestStop)()) {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  do {
    sched_Tick();
    policy_CheckTimer();
    agent_ProcessUIMessages(pfnRequestStop);
    if (!g_bBusy && agent_Now() >= g_tNextComm &&
        (g_nCommInterval > 0 || g_bCommBroughtForward)) {
      kst_ignore(policy_Enforce(0), "the next round tries again");
      kst_ignore(props_Collect(), "the next round tries again");
      kst_ignore(props_QueueVersion(), "the next round tries again");
      kst_ignore(evt_QueueEventFiles(0), "the next round tries again");
      kst_ignore(asspipe_Communicate(g_hSpipe, 1, 0, 1), "its end arrives as a closed connection");
    }
    agentstatus_PublishIfChanged();
  } while (!WaitStopOrWake(g_hMainLoopWake.get(), MainLoopWaitMs()));
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

// Sleeps on the trigger semaphore (another process's release wakes it) while no count waits;
// while counts wait uncollected (the trigger off or waiting out its delay) it looks once a
// second as before. The stop wakes it with one release of its own (agent_StopEventTrigger).
void agent_EventTriggerThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  for (;;) {
    kst_ignore(evt_CheckTrigger(), "a pass that sent nothing is tried again at the next look");
    if (TriggerPending()) {
      if (WaitStop(1000)) break;
      continue;
    }
    g_bTriggerWaiting = true;
    if (StopIsSet()) {
      // The stopper may have released for this wait already: take that count back.
      if (!g_bTriggerWaiting.exchange(false) &&
          sync_Wait(g_hEventTrigger.get(), SYNC_INFINITE) != SYNC_WAIT_OBJECT_0)
        break;  // no count was taken, so none is owed
      break;
    }
    bool bTaken = sync_Wait(g_hEventTrigger.get(), SYNC_INFINITE) == SYNC_WAIT_OBJECT_0;
    bool bStopperReleased = !g_bTriggerWaiting.exchange(false);
    if (!bTaken) break;  // a failed wait: the object is unusable
    if (StopIsSet()) {
      // The count taken was a producer's unless the stopper released one, which then stands
      // in for it: either way the producers' counts stay as they were.
      if (!bStopperReleased) kst_ignore(sync_ReleaseSemaphore(g_hEventTrigger.get(), 1), kGiveBack);
      break;
    }
    kst_ignore(sync_ReleaseSemaphore(g_hEventTrigger.get(), 1), kGiveBack);  // counts are the collection's
  }
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

void agent_StopEventTrigger() {
  if (g_hEventTrigger && g_bTriggerWaiting.exchange(false))
    kst_ignore(sync_ReleaseSemaphore(g_hEventTrigger.get(), 1), kGiveBack);
}

// Sleeps until the next retry is due; with no retry armed, until an exchange's end (which arms
// them) wakes it.
void agent_NetMessageThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  do {
    if (g_bRetryArmed) {
      const int32_t before = g_nRetryCount;
      asspipe_CheckRetry(g_hSpipe);  // the communication's own retry pass
      if (g_nRetryCount != before) agent_WakeMainLoop();  // the status shows the new count
    }
  } while (!WaitStopOrWake(g_hNetMessageWake.get(),
                           g_bRetryArmed ? MsUntil(asspipe_NextRetryTime(), kNetMessagePeriodMs)
                                         : kLongestWaitMs));
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

void agent_SchedulerThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  sched_Run();
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

// Polling mode: the platform has no connection notifications, so the common library is asked
// every 10 s whether a dial-up logon exists.
void agent_DialUpThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  if (WaitStop(60000)) {
    kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
    return;
  }
  if (sync_CreateNamedEvent("QRVAgentRasNotificationEvent", false, false, &g_hRasNotifyEvent) !=
          KST_OK ||
      sync_CreateNamedEvent("QRVAgentDialUpDetectedEvent", true, false, &g_hDialUpEvent) !=
          KST_OK) {
    g_hRasNotifyEvent.reset();
    g_hDialUpEvent.reset();
    kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
    return;
  }
  while (!StopIsSet()) {
    int found = 0;
    bool timedOut = true;
    do {
      found = agent_System().isDialUpLogon();
      if (found) {
        OnDialUp(found);
        if (kst_failed(sync_SetEvent(g_hDialUpEvent.get()))) agentlog_Error(L"cannot signal the dial-up event");
      }
      timedOut = !WaitStop(10000);
    } while (timedOut && !found);
    if (!timedOut) break;
    int answer = 0;
    do {
      answer = agent_System().isDialUpLogon();
      if (kst_failed(sync_ResetEvent(g_hDialUpEvent.get()))) agentlog_Error(L"cannot reset the dial-up event");
      timedOut = !WaitStop(10000);
    } while (timedOut && answer == 1);
  }
  g_hRasNotifyEvent.reset();
  g_hDialUpEvent.reset();
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}
