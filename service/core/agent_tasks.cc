/*
 * Holds the process's one scheduler and passes the service's calls on to it. Start-up fills the
 * tasks context, loads the store and then creates the scheduler; after that the main loop ticks it
 * while a thread of its own sits in sched_Run. Calls that change what the scheduler has to do also
 * wake the main loop, whose next tick publishes the task list if its version moved. Without a
 * scheduler these calls leave the scheduler alone.
 */
#include "service/core/agent_tasks.h"

#include <string>

#include "common/text.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/runtime_dir.h"
#include "platform/sync.h"
#include "service/comm/asspipe_schedule.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_wake.h"
#include "service/core/agentlog.h"
#include "service/tasks/task_plugins.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"
#include "service/tasks/taskstore.h"

namespace {

TaskScheduler* g_pScheduler = nullptr;
// The scheduler's own handle to the dial-up event: the dial-up thread makes its handle only a
// minute after the start, and the tick resets the event after each pass.
SyncHandle g_hSchedDialUp;
uint32_t g_nPublishedVersion = 0;

// A text without %ls is logged as it stands and the argument is dropped, so the argument list
// always fits the format.
void LogNumbered(uint32_t n, std::wstring_view text) {
  const std::wstring format = agentlog_GetText(n);
  const std::wstring arg(text);
  if (format.find(L"%ls") != std::wstring::npos) agentlog_Info(format.c_str(), arg.c_str());
  else agentlog_Info(format.c_str());
}

void Publish() {
  if (!g_pScheduler || g_pScheduler->nStateVersion == g_nPublishedVersion) return;
  // Noted before the write: a failed write is not repeated on every tick but waits for the next
  // state change.
  g_nPublishedVersion = g_pScheduler->nStateVersion;
  std::string dir;
  if (prt_GetRuntimeDir(&dir) != KST_OK) return;
  kst_ignore(pfile_ReplaceAtomic(dir + "/kstsvc.tasks", sched_StateText(g_pScheduler)),
             "kstctl shows the last list published");
}

}  // namespace

void agent_WireTasks() {
  TasksContext c;
  c.pfnInfo = [](uint32_t n, std::wstring_view t) { LogNumbered(n, t); };
  c.pfnLog = [](const std::wstring& line) { agentlog_Info(L"%ls", line.c_str()); };
  // A task's results reach the server within five minutes.
  c.pfnTaskRan = [] {
    // The main loop may be asleep on the old contact time; the wake makes it work out its wait
    // again.
    if (asspipe_BringForwardAfterTask()) agent_WakeMainLoop();
  };
  c.szAgentDBDir = g_szAgentDBDir;
  c.szUnpackDir = g_szUnpackDir;
  c.szPlatform = g_szPlatform;
  c.ppTaskPartList = &TaskPartList;
  c.ppTaskFileList = &TaskFileList;
  tasks_SetContext(std::move(c));
}

void agent_LoadTaskStore() {
  // The installer makes the key of the tasks' run state; without it no calendar task loads.
  RegKey key;
  if (kst_failed(reg_CreateKey(REG_HKLM, TASKREG_KEY, &key)))
    agentlog_Error(L"cannot create the registry key of the scheduled tasks");
  kst_ignore(taskstore_Load(), "a store that cannot be read starts empty");
  kst_ignore(taskstore_BuildTaskFiles(1), "no parts: no task files");
}

KstStatus agent_InitScheduler() {
  // The same name as in agent_DialUpThread, so both handles reach one event. A failure here is
  // only logged, and the other tasks can still run.
  if (kst_failed(sync_CreateNamedEvent("QRVAgentDialUpDetectedEvent", true, false, &g_hSchedDialUp)))
    agentlog_Error(L"cannot open the dial-up event: dial-up tasks will not run");
  // The chain stops at the first failure. If that comes after sched_Create, g_pScheduler stays set
  // and sched_Destroy has to release it.
  if (kst_failed(sched_Create(&g_pScheduler)) ||
      kst_failed(sched_SetRunCallback(g_pScheduler, agent_RunTask, nullptr)) ||
      kst_failed(sched_SetCheckCallback(g_pScheduler, agent_CheckTaskPlugins)) ||
      kst_failed(sched_SetTaskDirectory(g_pScheduler, g_szAgentDBDir + L"/Task")) ||
      kst_failed(sched_SetObjects(g_pScheduler, &g_csSchedQueue, g_hSchedulerEvent.get(), g_hStopEvent.get(),
                                  g_hSchedDialUp.get())))
    return KST_E_FAIL;
  kst_ignore(sched_LoadTasks(g_pScheduler), "no task loads: the scheduler waits for a package");
  Publish();
  return KST_OK;
}

void sched_Tick() {
  if (!g_pScheduler) return;
  // The handle argument selects the scheduler's own overload, so this is no recursion; the other
  // sched_ wrappers here work the same way.
  kst_ignore(sched_Tick(g_pScheduler), "cannot fail with a handle");
  Publish();
}

bool agent_SchedulerWantsTicks() {
  return g_pScheduler && (g_pScheduler->bLoaded || g_pScheduler->bReloadRequested || g_pScheduler->bLogonSignal);
}

void sched_Run() {
  // With no scheduler, or when its loop fails, the thread parks on the stop event, so the body
  // does not return early.
  if (!g_pScheduler || kst_failed(sched_Run(g_pScheduler))) sync_Wait(g_hStopEvent.get(), SYNC_INFINITE);
}

void sched_Destroy() {
  // The scheduler goes first because it was given the raw pointer of the dial-up event that is
  // released next.
  if (g_pScheduler) kst_ignore(sched_Destroy(&g_pScheduler), "shut-down");
  g_hSchedDialUp.reset();
  taskstore_EmptyLists();
}

void sched_SignalLogon(int32_t bLogon) {
  if (g_pScheduler) kst_ignore(sched_SignalLogon(g_pScheduler, bLogon), "cannot fail with a handle");
  // A main loop without ticks can sleep for up to 60 s; the wake lets it see the signal at once.
  agent_WakeMainLoop();
}

void agent_RecheckPendingTasks(int32_t flag) {
  if (!g_pScheduler) return;
  kst_ignore(sched_RecheckPending(g_pScheduler, flag), "the tasks that passed are reloaded");
  agent_WakeMainLoop();
}

void sched_RecheckPending() { agent_RecheckPendingTasks(1); }

KstStatus agent_MergeTasks(bool* pbReload) {
  int32_t removed = 0;
  const KstStatus s = taskstore_MergePackage(&removed);
  // Set even when the merge failed: 2 removed tasks give true, 0 gives false. Callers that don't
  // need the answer may pass null.
  if (pbReload) *pbReload = removed != 0;
  return s;
}

KstStatus agent_BuildTaskFiles() { return taskstore_BuildTaskFiles(0); }

void agent_ReloadScheduler() {
  if (g_pScheduler) kst_ignore(sched_RequestReload(g_pScheduler), "cannot fail with a handle");
  agent_WakeMainLoop();
}
