// The scheduler: the loaded tasks, the tick that finds due tasks and watches running ones, the
// run queue worked off by the scheduler thread, the idle time, the logon signal and the
// pending state of tasks whose product is missing. It knows nothing of plugins: the service
// installs a run callback and a check callback.
//
// Threads: sched_Tick on the main loop thread (it alone changes the task list), sched_Run on
// the scheduler thread. The run queue is guarded by the queue lock; RunningList by its own
// lock, held for a whole watch pass. A task taken by the scheduler thread stays alive until
// that run has been handled, also across a reload: the reload leaves it to the thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"
#include "libs/comn/lists.h"
#include "platform/sync.h"
#include "service/plugins/plugin_record.h"

struct ScheduledTask;

// One watched run. The plugin's run context is shared with the task thread, which keeps its
// reference until the plugin's task call has returned, so the cookie slot stays valid however
// long the call takes.
struct SchedRunRecord {
  int32_t nType = 0;
  std::wstring szTaskName;
  std::wstring szTaskFile;
  int64_t nStopAfterSeconds = 0;
  int64_t tStarted = 0;
  std::shared_ptr<TaskRunRecord> pRun;
};

// Runs one task: fills *run (module and monitoring exports) and starts the plugin's call.
using SchedRunTaskFn = KstStatus (*)(void* context, const std::wstring& taskFile,
                                     const std::shared_ptr<TaskRunRecord>& run);
using SchedCheckTaskFn = int32_t (*)(const std::wstring& taskFile);

struct TaskScheduler {
  ScheduledTask* pTasks = nullptr;
  // The watched runs, under their own lock, held for a whole watch pass.
  std::mutex mRunning;
  std::vector<std::unique_ptr<SchedRunRecord>> RunningList;
  std::wstring szTaskDir;
  SchedRunTaskFn pfnRunTask = nullptr;
  SchedCheckTaskFn pfnCheckTask = nullptr;
  void* pRunContext = nullptr;
  std::atomic<int32_t> bLoaded{0};
  std::atomic<int32_t> bLogonSignal{0};
  std::atomic<int32_t> bReloadRequested{0};
  std::atomic<int32_t> nIdleSeconds{0};
  std::atomic<int32_t> nLogonCountdown{0};
  // Counts every change kstctl shows (a load, a run, a new next run); the service publishes
  // the task list when it moves.
  std::atomic<uint32_t> nStateVersion{0};

  // The run queue (singly linked through pNextQueued), each task's bQueued and the task the
  // scheduler thread is handling are guarded by the queue lock (the service's g_csSchedQueue,
  // else the scheduler's own).
  std::recursive_mutex mOwnQueueLock;
  std::recursive_mutex* pQueueLock = &mOwnQueueLock;
  ScheduledTask* pQueueHead = nullptr;
  ScheduledTask* pBusyTask = nullptr;
  bool bBusyOrphaned = false;  // a reload dropped the busy task: the thread destroys it
  SyncObject* hSchedulerEvent = nullptr;  // manual reset; set when the tick queued a task
  SyncObject* hStopEvent = nullptr;
  SyncObject* hDialUpEvent = nullptr;     // reset after each pass; may be null
  // Idle time reference.
  int64_t tIdleLast = 0;
  int64_t nIdleStamp = 0;
  bool bIdleStampValid = false;
};

// Handle functions: KST_OK or KST_E_SCHED_FAIL (also for a missing handle).
KstStatus sched_Create(TaskScheduler** handle);
KstStatus sched_SetRunCallback(TaskScheduler* h, SchedRunTaskFn fn, void* context);
KstStatus sched_SetCheckCallback(TaskScheduler* h, SchedCheckTaskFn fn);
KstStatus sched_SetTaskDirectory(TaskScheduler* h, const std::wstring& dir);
// The queue lock and the events the scheduler shares with the service.
KstStatus sched_SetObjects(TaskScheduler* h, std::recursive_mutex* queueLock,
                           SyncObject* schedulerEvent, SyncObject* stopEvent, SyncObject* dialUpEvent);
KstStatus sched_LoadTasks(TaskScheduler* h);
KstStatus sched_Tick(TaskScheduler* h);
KstStatus sched_Run(TaskScheduler* h);
KstStatus sched_RequestReload(TaskScheduler* h);
KstStatus sched_SignalLogon(TaskScheduler* h, int32_t flag);
KstStatus sched_RecheckPending(TaskScheduler* h, int32_t flag);
KstStatus sched_Destroy(TaskScheduler** handle);
// One pass of the run queue without waiting: the head is taken and run. False when empty.
bool sched_RunOne(TaskScheduler* h);
// Queue a task in order of next run time, then priority.
void sched_Enqueue(TaskScheduler* h, ScheduledTask* task);
// Idle time: compares the input stamp with the previous tick's.
void sched_UpdateIdle(TaskScheduler* h, int64_t now);
// The task files of the task directory as kstctl shows them, one a line, tab-separated: task
// ID, name, Software ID, kind, enabled, pending, last run, next run (seconds; 0 none, -1 no
// further run). Called on the tick's thread.
std::string sched_StateText(TaskScheduler* h);
// The plugin check of one task file (0 when no check is installed or the name is empty).
int32_t sched_CheckTask(const TaskScheduler* h, const std::wstring& taskFile);
