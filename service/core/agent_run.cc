// agent_Run and its parts: the kernel objects, the ordered start-up, the threads, the window's
// loop, and the shut-down. The stop sequence: a close request (agent_RequestStop, or from
// outside through the window's endpoint) destroys the window, which sets g_hStopEvent and ends
// the loop; then the workers are joined, and only then are the components released, so no
// component is pulled from under a worker that is still inside a step.
#include "service/core/agent_run.h"

#include <atomic>
#include <mutex>

#include "libs/comn/files.h"
#include "libs/comn/lists.h"
#include "libs/comn/log.h"
#include "libs/comn/machine.h"
#include "libs/comn/workqueue.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/comm/asspipe_pipe.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/comm/http_listener.h"
#include "service/core/agent_comm.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_tasks.h"
#include "service/core/agent_paths.h"
#include "service/core/agent_plugins.h"
#include "service/core/agent_policy.h"
#include "service/policy/policy_store.h"
#include "service/core/agent_props.h"
#include "common/random.h"
#include "service/core/agent_status.h"
#include "service/core/agent_threads.h"
#include "service/core/agent_uimsg.h"
#include "service/core/agent_wake.h"
#include "service/core/agent_window.h"
#include "service/core/agentlog.h"
#include "service/core/agent_deploy.h"
#include "service/core/agent_events.h"
#include "service/events/evt_upload.h"
#include "service/deploy/deploy_watch.h"
#include "service/plugins/plugin_list.h"

namespace {

std::mutex g_muStop;                     // guards g_hStopEvent against its release at the end
std::atomic<bool> g_bStopRequested{false};
std::atomic<bool> g_bWorkerOutlived{false};

struct Worker {
  const char* szName;
  void (*fn)();
  uint32_t nWaitMs;
};

// Start order; the joins go main loop, network message, dial-up, scheduler, event trigger.
constexpr Worker kWorkers[] = {
    {"main loop", [] { agent_MainLoopThread(agent_RequestStop); }, PTHR_INFINITE},
    {"event trigger", agent_EventTriggerThread, 30000},
    {"network message", agent_NetMessageThread, 10000},
    {"dial-up", agent_DialUpThread, 20000},
    {"scheduler", agent_SchedulerThread, 30000},
};
constexpr int kJoinOrder[] = {0, 2, 3, 4, 1};
constexpr int kWorkerCount = 5;

void SetStop() {
  std::lock_guard<std::mutex> g(g_muStop);
  if (g_hStopEvent) kst_ignore(sync_SetEvent(g_hStopEvent.get()), "an in-process event cannot fail to be set");
  agent_StopEventTrigger();
}

void ReleaseList(qvSLL2& list) {
  if (!list) return;
  // Entries belong to the components that queue them; none is queued before they exist.
  qvSLL2_Release(list);
  list = nullptr;
}

void DeleteWorkDirs() {
  if (!g_szUnpackDir.empty()) kst_ignore(qrvmcomn_delsubtree(g_szUnpackDir.c_str()), "shut-down clean-up");
  if (!g_szArchiveDir.empty()) kst_ignore(qrvmcomn_delsubtree(g_szArchiveDir.c_str()), "shut-down clean-up");
}

// Shut-down steps 2 to 6, each component only when it exists.
void ReleaseComponents() {
  http_StopForShutdown();
  if (g_hWorkQueue) kst_ignore(qvWQ_Stop(g_hWorkQueue), "shut-down");
  sched_Destroy();
  asspipe_Release();
  http_Release();
  agent_ReleaseNet();
  if (g_hWorkQueue) {
    kst_ignore(qvWQ_Release(g_hWorkQueue), "shut-down");
    g_hWorkQueue = nullptr;
  }
  plugin_FreeList();
  policy_EmptyStore();
  ReleaseList(PolicyPartList);
  ReleaseList(TaskPartList);
  ReleaseList(TaskFileList);
  asspipe_DiscardQueues();  // records are freed; event files stay for the next run
  ReleaseList(PendingTransactions);
  ReleaseList(SendQueue);
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
  end_log_info();
  DeleteWorkDirs();
}

// Joins every started worker with its wait; true when all have ended.
bool JoinWorkers(PThread* threads) {
  bool bAll = true;
  for (int i : kJoinOrder) {
    if (!pthr_IsRunning(threads[i]) && !threads[i].pState) continue;
    KstStatus r = pthr_Join(threads[i], kWorkers[i].nWaitMs);
    if (r == KST_E_TIMEOUT) bAll = false;
  }
  return bAll;
}

void FinalCleanup(bool bWorkersEnded) {
  if (agentwnd_Exists()) agentwnd_Destroy();
  agentlog_Info(agentlog_GetText(0x43).c_str());
  agentstatus_Remove();
  // A worker that outlived its wait may still wait on the kernel objects and log through the
  // resource library and the channel: all of it stays until the process ends.
  if (!bWorkersEnded) {
    g_bWorkerOutlived = true;
    return;
  }
  {
    g_hRasNotifyEvent.reset();
    std::lock_guard<std::mutex> g(g_muStop);
    g_hStopEvent.reset();
    g_hEventTrigger.reset();
    g_hSchedulerEvent.reset();
  }
  gshr_ServiceClose();
  agentlog_Reset();
  agent_FreeResources();
  kst_ignore(qrvmcomn_UnInitNetAPI(), "shut-down");
}

// The agent window's procedure (given to agentwnd_Create).
intptr_t WndProc(uint32_t msg, uint32_t wParam) {
  switch (msg) {
    case WM_DESTROY:
      SetStop();
      agentwnd_Post(WM_QUIT, 0);
      return 0;
    case WM_CLOSE:
      agentwnd_Destroy();
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      if (wParam == 1 && !qrvmcomn_IsWinNT()) agent_RequestStop();
      return 0;
    default:
      return 0;
  }
}

}  // namespace

KstStatus agent_Startup() {
  agent_WireComm();
  agent_WireProps();
  agent_WirePlugins();
  agent_WirePolicy();
  agent_WireEvents();
  agent_WireDeploy();
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  kst_Srand(uint32_t(agent_Now()));
  kst_ignore(qrvmcomn_InitTracer(), "the trace is best effort; its failure does not stop the agent");
  kst_ignore(agentlog_Init(), "the HTML log is best effort; its failure does not stop the agent");
  for (qvSLL2* list : {&SendQueue, &PendingTransactions, &PolicyPartList, &TaskPartList,
                       &TaskFileList}) {
    if (qvSLL2_Create(list) != KST_OK) return KST_E_FAIL;
  }
  if (agent_LoadConfig() != KST_OK) return KST_E_FAIL;
  if (kst_failed(agent_CreateWorkQueue())) return KST_E_FAIL;
  if (kst_failed(agent_CreateNet())) return KST_E_FAIL;
  http_Create();
  if (agent_GetIniInt(L"Network", L"bEnableAgentPing"))
    kst_ignore(http_Start(), "the listener traces its failure; the agent runs without wake-ups");
  else
    kst_ignore(http_Stop(), "nothing is started yet");
  if (kst_failed(asspipe_Init())) return KST_E_FAIL;
  if (kst_failed(plugin_CreateList())) return KST_E_FAIL;
  if (kst_failed(agent_InitScheduler())) return KST_E_FAIL;
  kst_ignore(evt_RecoverEventFiles(), "recovery is best effort; it runs again at the next start");
  return KST_OK;
}

void agent_Run(int, wchar_t**, AgentReportRunning pfnReportRunning) {
  PThread threads[kWorkerCount];
  bool bWorkersEnded = true;
  g_bStopRequested = false;
  if (agent_LoadResources(agent_ProgramDir()) != KST_OK) {
    FinalCleanup(true);
    return;
  }
  kst_ignore(gshr_ServiceOpen(), "taken by another agent: that one's window ends this run below");
  agentlog_MakeLogDir();
  agentlog_Info(agentlog_GetText(0x41).c_str());
  {
    std::lock_guard<std::mutex> g(g_muStop);
    if (sync_CreateEvent(true, false, &g_hStopEvent) != KST_OK) {
      g_hStopEvent.reset();
    }
  }
  // A wake event that cannot be made leaves its handle empty, which the check below refuses.
  if (!g_hMainLoopWake && sync_CreateEvent(false, false, &g_hMainLoopWake) != KST_OK) g_hMainLoopWake.reset();
  if (!g_hNetMessageWake && sync_CreateEvent(false, false, &g_hNetMessageWake) != KST_OK)
    g_hNetMessageWake.reset();
  gshr_ServiceSetMessageNotify(agent_WakeMainLoop);
  gshr_ServiceSetRefusalNotify(agent_LogRefusedUIMessage);
  bool bOk = g_hStopEvent && g_hMainLoopWake && g_hNetMessageWake &&
             sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &g_hEventTrigger) == KST_OK &&
             sync_CreateEvent(true, false, &g_hSchedulerEvent) == KST_OK &&
             !ep_Exists(AGENT_WINDOW_CLASS);
  if (!bOk) {
    FinalCleanup(true);
    return;
  }
  bool bStarted = agent_Startup() == KST_OK;
  if (bStarted) {
    agentlog_Info(agentlog_GetText(0x42).c_str());
    // Only the service manager hears "running": the 95 family's plain start has none.
    bStarted = (!pfnReportRunning || pfnReportRunning()) &&
               agent_CheckIdentity() == KST_OK;
  }
  if (bStarted) {
    agentstatus_Publish();
    for (int i = 0; i < kWorkerCount && bStarted; ++i)
      bStarted = pthr_Start(kWorkers[i].fn, &threads[i]) == KST_OK;
    if (bStarted) bStarted = agentwnd_Create(WndProc) == KST_OK;
    if (bStarted) {
      // A stop asked for while starting had no window to close yet.
      if (g_bStopRequested) agentwnd_Post(WM_CLOSE);
      agentwnd_RunLoop();
    }
    SetStop();
    bWorkersEnded = JoinWorkers(threads);
    // Installer watchers end at the stop event; an installer still running is left running.
    if (!deploy_JoinWatchers(10000)) bWorkersEnded = false;
  }
  // After a failed start-up, identity check, thread or window, what start-up made is released
  // too (without message 3).
  agent_EndRun(bStarted, bWorkersEnded);
}

void agent_EndRun(bool bStarted, bool bWorkersEnded) {
  if (bStarted) agentlog_Info(agentlog_GetText(3).c_str());
  if (bWorkersEnded) ReleaseComponents();
  else
    qrvmcomn_TracePrintfW(L"Agent", L"%ls",
                          L"A worker outlived its wait: the components stay until the process ends.");
  FinalCleanup(bWorkersEnded);
}

bool agent_WorkerOutlived() { return g_bWorkerOutlived; }

void agent_RequestStop() {
  g_bStopRequested = true;
  agentwnd_Send(WM_CLOSE);
  SetStop();
}

void agent_Shutdown() {
  agentlog_Info(agentlog_GetText(3).c_str());
  ReleaseComponents();
}
