// The five worker threads. Every wait is on g_hStopEvent, so setting it ends each loop within
// its period; any wait result but a time-out ends a loop.
#include <string>

#include "libs/comn/machine.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_schedule.h"
#include "service/core/agent_comm.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_run.h"
#include "service/core/agent_status.h"
#include "service/core/agent_system.h"
#include "service/core/agentlog.h"
#include "service/core/pending_steps.h"
#include "service/props/props_agent.h"

namespace {

bool WaitStop(uint32_t ms) { return sync_Wait(g_hStopEvent.get(), ms) != SYNC_WAIT_TIMEOUT; }

bool StopIsSet() { return WaitStop(0); }

}  // namespace

void agent_MainLoopThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  do {
    sched_Tick();
    policy_CheckTimer();
    agent_ProcessUIMessages();
    if (!g_bBusy && agent_Now() >= g_tNextComm &&
        (g_nCommInterval > 0 || g_bCommBroughtForward)) {
      kst_ignore(policy_Enforce(0), "the next round tries again");
      kst_ignore(props_Collect(), "the next round tries again");
      kst_ignore(props_QueueVersion(), "the next round tries again");
      kst_ignore(evt_QueueEventFiles(0), "the next round tries again");
      kst_ignore(asspipe_Communicate(g_hSpipe, 1, 0, 1), "its end arrives as a closed connection");
    }
    agentstatus_PublishIfChanged();
  } while (!WaitStop(500));
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

void agent_EventTriggerThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  do {
    evt_CheckTrigger();
  } while (!WaitStop(1000));
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

void agent_NetMessageThread() {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  do {
    if (g_bRetryArmed && asspipe_IsRetryDue() == 1) {
      ++g_nRetryCount;
      if (agent_TryBeginBusy()) {
        agentlog_Info(agentlog_GetText(0x44).c_str());
        kst_ignore(asspipe_SendAndReceive(g_hSpipe, 1), "its end arrives as a closed connection");
      }
    }
  } while (!WaitStop(1000));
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
        agent_OnDialUp(found);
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

void agent_OnDialUp(int32_t found) {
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
