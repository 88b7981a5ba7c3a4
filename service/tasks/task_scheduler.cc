// The scheduler's handle functions: loading the task list, the tick (reload, idle time,
// watching runs, finding due tasks, the logon signal), the run queue and the scheduler
// thread's body.
#include "service/tasks/task_scheduler.h"

#include <array>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/dylib.h"
#include "platform/file.h"
#include "service/tasks/scheduled_task.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"

namespace {

constexpr uint32_t kMsgLoaded = 0x29, kMsgLoadFailed = 0x2A, kMsgReload = 0x2B, kMsgStopped = 0x2D,
                   kMsgEnded = 0x2E, kMsgStarted = 0x2F, kMsgMissed = 0x30;
constexpr int64_t kLateSeconds = 59;  // a run found later than this was missed

void info(uint32_t n, const std::wstring& name = {}) { tasks_Ctx().pfnInfo(n, name); }

// Returns the paths of the directory's .tsk files in the order the search yields them, or an empty
// list when the first search call fails. The do/while is needed because pfile_FindFirst has
// already filled fd with the first match.
std::vector<std::wstring> task_files(const std::wstring& dir) {
  std::vector<std::wstring> out;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(text_WideToUtf8(dir) + "/*.tsk", &raw, &fd))) return out;
  PFileFindPtr find(raw);
  do {
    if (!(fd.nAttributes & PFILE_ATTR_DIRECTORY)) out.push_back(dir + L"/" + text_Utf8ToWide(fd.szName));
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  return out;
}

// Ends a run: the stop when asked, the cookie's release, the run's reference to the library.
void end_run(SchedRunRecord* rec, bool bStop) {
  TaskRunRecord* run = rec->pRun.get();
  if (!run) return;
  const uint32_t cookie = run->pCookie;
  if (bStop && run->pfnStopTask && cookie) run->pfnStopTask(cookie);
  if (run->pfnFreeCookie && cookie) run->pfnFreeCookie(cookie);
  run->pfnGetTaskStatus = nullptr;
  run->pfnStopTask = nullptr;
  run->pfnFreeCookie = nullptr;
  delete run->hPluginModule;
  run->hPluginModule = nullptr;
}

// Takes every task out of the list and the queue and destroys it; the one the scheduler thread
// is handling is left to that thread.
void destroy_tasks(TaskScheduler* h) {
  std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
  h->pQueueHead = nullptr;
  for (ScheduledTask* t = h->pTasks; t;) {
    // The successor is read first because t may be gone after task_Destroy.
    ScheduledTask* next = t->pNext;
    t->pNextQueued = nullptr;
    if (t == h->pBusyTask) h->bBusyOrphaned = true;
    else task_Destroy(t);
    t = next;
  }
  h->pTasks = nullptr;
}

// bQueued and bEnabled together: the scheduler thread changes both under the queue lock.
void task_state(TaskScheduler* h, const ScheduledTask* t, bool* bQueued, bool* bEnabled) {
  std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
  *bQueued = t->bQueued != 0;
  *bEnabled = t->bEnabled != 0;
}

// Goes through the watched runs once per tick. A non-zero status means the run ended by itself and
// only needs its cookie released; otherwise it may be stopped here. pfnGetTaskStatus is called
// without a null test because sched_RunOne lists only runs that have all three exports and a
// cookie.
void watch_runs(TaskScheduler* h, int64_t now) {
  std::lock_guard<std::mutex> lock(h->mRunning);
  for (auto it = h->RunningList.begin(); it != h->RunningList.end();) {
    SchedRunRecord* rec = it->get();
    TaskRunRecord* run = rec->pRun.get();
    bool bEnd = false, bStop = false;
    if (run->pfnGetTaskStatus(run->pCookie) != 0) {
      info(kMsgEnded, rec->szTaskName);
      // An idle task lives only while the idle time stays at 60 seconds or more, and its time
      // limit is not looked at. For other types the limit counts from the start: started at 1000
      // with 5 minutes (300 s), the run is stopped by the first tick at 1300 or later.
      bEnd = true;
    } else if (rec->nType == TASK_WHEN_IDLE ? h->nIdleSeconds < 60
                                            : now >= rec->tStarted + rec->nStopAfterSeconds) {
      info(kMsgStopped, rec->szTaskName);
      bEnd = bStop = true;
    }
    if (bEnd) {
      end_run(rec, bStop);
      it = h->RunningList.erase(it);
    } else {
      ++it;
    }
  }
}

void find_due(TaskScheduler* h) {
  const int64_t now = pclock_Now();
  if (h->hSchedulerEvent) kst_ignore(sync_ResetEvent(h->hSchedulerEvent), "set again below when due");
  bool queued = false;
  // link holds the address of the pointer that leads to t, so the first task and a later one are
  // unlinked in the same way. It moves on only when t stays in the list.
  ScheduledTask** link = &h->pTasks;
  while (ScheduledTask* t = *link) {
    bool bQueued = false, bEnabled = false;
    task_state(h, t, &bQueued, &bEnabled);
    // A disabled task that is still queued must stay, since the queue or the scheduler thread
    // still points to it. A later tick removes it once sched_RunOne has cleared bQueued.
    if (!bEnabled && !bQueued) {
      *link = t->pNext;
      task_Destroy(t);
      h->nStateVersion++;
      continue;
    }
    link = &t->pNext;
    // Skipping queued tasks keeps one task from being linked into the queue twice, and leaves its
    // next run time to the scheduler thread until the run has been handled.
    if (bQueued) continue;
    const int64_t next = task_GetNextRun(t);
    if (now < next) continue;
    // Zero means that no next run has been computed yet. It is computed now and compared with the
    // clock at the next tick. The state version moves only for a non-zero result, so a task that
    // stays at zero does not count as a change on every tick.
    if (next == 0) {
      kst_ignore(task_Update(t), "looked at again at the next tick");
      kst_ignore(task_SaveNextRun(t, task_GetNextRun(t)), "the computed time stays in memory");
      if (task_GetNextRun(t) != 0) h->nStateVersion++;
      continue;
    }
    // Due at 1000 and found at 1059 is still on time; found at 1060 it is missed. A missed task
    // either moves on to its next time or, with bRunIfMissed, is logged and queued like a due one.
    if (now - next > kLateSeconds) {
      if (!t->bRunIfMissed) {
        kst_ignore(task_Update(t), "looked at again at the next tick");
        kst_ignore(task_SaveNextRun(t, task_GetNextRun(t)), "the computed time stays in memory");
        h->nStateVersion++;
        continue;
      }
      info(kMsgMissed, t->szTaskName);
    }
    sched_Enqueue(h, t);
    queued = true;
  }
  if (queued && h->hSchedulerEvent) kst_ignore(sync_SetEvent(h->hSchedulerEvent), "cannot fail on a live event");
}

// Collects the IDs from the files of the loaded tasks for taskreg_Purge; a task whose ID cannot be
// read is left out.
std::vector<std::wstring> loaded_ids(const TaskScheduler* h) {
  std::vector<std::wstring> ids;
  for (const ScheduledTask* t = h->pTasks; t; t = t->pNext) {
    std::wstring id;
    if (kst_succeeded(taskini_Text(t->szTaskFile, L"Task", L"TaskID", TASK_TEXT_CHARS, L"", &id)))
      ids.push_back(id);
  }
  return ids;
}

}  // namespace

// *handle must be null or an existing scheduler, which is kept as it is.
KstStatus sched_Create(TaskScheduler** handle) {
  if (!handle) return KST_E_SCHED_FAIL;
  if (!*handle) *handle = new TaskScheduler();
  return KST_OK;
}

KstStatus sched_SetRunCallback(TaskScheduler* h, SchedRunTaskFn fn, void* context) {
  if (!h) return KST_E_SCHED_FAIL;
  h->pfnRunTask = fn;
  h->pRunContext = context;
  return KST_OK;
}

KstStatus sched_SetCheckCallback(TaskScheduler* h, SchedCheckTaskFn fn) {
  if (!h) return KST_E_SCHED_FAIL;
  h->pfnCheckTask = fn;
  return KST_OK;
}

KstStatus sched_SetTaskDirectory(TaskScheduler* h, const std::wstring& dir) {
  if (!h || dir.empty()) return KST_E_SCHED_FAIL;
  h->szTaskDir = dir.substr(0, 259);
  return KST_OK;
}

// A null queueLock keeps the lock already in use, while the events are replaced even by null.
// sched_Destroy does not free the lock or the events passed in, so they stay the caller's and must
// outlive their use here.
KstStatus sched_SetObjects(TaskScheduler* h, std::recursive_mutex* queueLock, SyncObject* schedulerEvent,
                           SyncObject* stopEvent, SyncObject* dialUpEvent) {
  if (!h) return KST_E_SCHED_FAIL;
  if (queueLock) h->pQueueLock = queueLock;
  h->hSchedulerEvent = schedulerEvent;
  h->hStopEvent = stopEvent;
  h->hDialUpEvent = dialUpEvent;
  return KST_OK;
}

// With no check installed or an empty name the result is 1, which sched_RecheckPending takes as
// passed.
int32_t sched_CheckTask(const TaskScheduler* h, const std::wstring& taskFile) {
  if (!h || taskFile.empty() || !h->pfnCheckTask) return 1;
  return h->pfnCheckTask(taskFile);
}

// Replaces the whole list, but refuses while bLoaded is 1, so sched_Tick clears that flag before a
// reload. Watched runs are not touched: their records hold their own copies of name and file.
KstStatus sched_LoadTasks(TaskScheduler* h) {
  if (!h) return KST_E_SCHED_FAIL;
  if (h->bLoaded == 1) {
    info(kMsgLoadFailed);
    return KST_E_SCHED_FAIL;
  }
  destroy_tasks(h);
  for (const std::wstring& file : task_files(h->szTaskDir)) {
    auto* t = new ScheduledTask();
    task_Init(t, h);
    if (kst_succeeded(task_Load(t, file))) {
      t->pNext = h->pTasks;
      h->pTasks = t;
      info(kMsgLoaded, t->szTaskName);
    } else {
      task_Destroy(t);
    }
  }
  // A directory without loadable tasks still gives KST_OK but leaves bLoaded at 0, so another load
  // is accepted without a reload request.
  h->bLoaded = h->pTasks ? 1 : 0;
  h->nStateVersion++;
  return KST_OK;
}

void sched_UpdateIdle(TaskScheduler* h, int64_t now) {
  int64_t stamp = 0;
  if (!tasks_Ctx().pfnInputStamp(&stamp)) {
    h->nIdleSeconds = 0;  // no session to ask: never idle
    h->bIdleStampValid = false;
  } else if (!h->bIdleStampValid || stamp != h->nIdleStamp) {
    h->nIdleSeconds = 0;
    h->nIdleStamp = stamp;
    h->bIdleStampValid = true;
  } else {
    // An unchanged stamp adds the time since the previous call. With the stamp first seen at 100
    // and unchanged at 101 and 103, the idle time goes 0, 1, 3. tIdleLast is set on every path so
    // that no interval is counted twice.
    h->nIdleSeconds += static_cast<int32_t>(now - h->tIdleLast);
  }
  h->tIdleLast = now;
}

KstStatus sched_Tick(TaskScheduler* h) {
  if (!h) return KST_E_SCHED_FAIL;
  bool bRun = true;
  // The exchange takes and clears the request in one step before loading, so a request made during
  // the load is kept for the next tick.
  if (h->bReloadRequested.exchange(0)) {
    h->bLoaded = 0;
    info(kMsgReload);
    if (kst_failed(sched_LoadTasks(h))) bRun = false;
    // The purge is skipped when no task was loaded, so it is not run with an empty list of tasks.
    if (bRun && h->bLoaded) kst_ignore(taskreg_Purge(loaded_ids(h)), "purged after the next reload");
  }
  if (bRun && h->bLoaded == 1) {
    const int64_t now = pclock_Now();
    // The idle time is brought up to date first because watch_runs decides on it.
    sched_UpdateIdle(h, now);
    watch_runs(h, now);
    if (h->pfnRunTask) find_due(h);
  }
  if (h->hDialUpEvent && sync_Wait(h->hDialUpEvent, 0) == SYNC_WAIT_OBJECT_0)
    kst_ignore(sync_ResetEvent(h->hDialUpEvent), "seen by one pass only");
  if (h->bLogonSignal) {
    // The countdown is tested before it is lowered: from 100, ticks 1 to 101 bring it to -1, and
    // tick 102 clears the signal.
    if (h->nLogonCountdown < 0) h->bLogonSignal = 0;
    h->nLogonCountdown--;
  }
  return KST_OK;
}

void sched_Enqueue(TaskScheduler* h, ScheduledTask* task) {
  std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
  const int64_t when = task_GetNextRun(task);
  ScheduledTask** link = &h->pQueueHead;
  while (ScheduledTask* q = *link) {
    const int64_t qWhen = task_GetNextRun(q);
    // At equal times the lower priority number comes first, and an equal one goes in front of
    // those already waiting. With priorities 3 and 5 queued for 1000, a new 5 for 1000 lands
    // between them.
    if (qWhen > when || (qWhen == when && q->nPriority >= task->nPriority)) break;
    link = &q->pNextQueued;
  }
  task->pNextQueued = *link;
  *link = task;
  task->bQueued = 1;
}

// Takes the head, runs it without holding the queue lock so that ticks can go on, then takes the
// lock again to settle the task. bQueued stays set throughout, which keeps find_due from queueing
// or destroying the task meanwhile.
bool sched_RunOne(TaskScheduler* h) {
  ScheduledTask* t = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
    t = h->pQueueHead;
    if (!t) return false;
    h->pQueueHead = t->pNextQueued;
    t->pNextQueued = nullptr;
    // Marked busy under the same lock that unlinks it, so destroy_tasks sees the task as either
    // queued or busy and does not free it under this thread.
    h->pBusyTask = t;
    h->bBusyOrphaned = false;
    t->tLastRun = pclock_Now();
  }
  kst_ignore(taskreg_SaveLastRun(t->tLastRun, t->szTaskFile), "kstctl then shows no last run");
  info(kMsgStarted, t->szTaskName);
  auto rec = std::make_unique<SchedRunRecord>();
  rec->nType = t->nType;
  rec->szTaskName = t->szTaskName;
  rec->szTaskFile = t->szTaskFile;
  // Widened before multiplying, so a large number of minutes does not overflow 32 bits.
  rec->nStopAfterSeconds = int64_t{taskini_Number(t->szTaskFile, L"Settings", L"StopAfterMinutes")} * 60;
  rec->tStarted = pclock_Now();
  rec->pRun = std::make_shared<TaskRunRecord>();
  if (h->pfnRunTask) kst_ignore(h->pfnRunTask(h->pRunContext, t->szTaskFile, rec->pRun), "ended at once below");
  kst_ignore(task_OnRun(t), "the schedule's own mark");
  const TaskRunRecord& run = *rec->pRun;
  // Only a run with a time limit or of the idle type needs watching, and only one with a cookie
  // and all three exports can be watched. Any other, including one whose start failed to fill
  // these in, gives up its cookie and module at once without being stopped.
  if ((rec->nStopAfterSeconds > 0 || rec->nType == TASK_WHEN_IDLE) && run.pfnGetTaskStatus &&
      run.pfnStopTask && run.pfnFreeCookie && run.pCookie) {
    std::lock_guard<std::mutex> lock(h->mRunning);
    h->RunningList.push_back(std::move(rec));
  } else {
    end_run(rec.get(), false);
  }
  std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
  h->pBusyTask = nullptr;
  if (h->bBusyOrphaned) {
    task_Destroy(t);  // a reload replaced the list while the task ran
    return true;
  }
  kst_ignore(task_Update(t), "looked at again at the next tick");
  kst_ignore(task_SaveNextRun(t, task_GetNextRun(t)), "the computed time stays in memory");
  // Cleared only after the next run time has been renewed; otherwise find_due could see the old
  // due time and queue the task again.
  t->bQueued = 0;
  h->nStateVersion++;
  return true;
}

KstStatus sched_Run(TaskScheduler* h) {
  if (!h || !h->hStopEvent || !h->hSchedulerEvent) return KST_E_SCHED_FAIL;
  const std::array<SyncObject*, 2> objs = {h->hStopEvent, h->hSchedulerEvent};
  for (;;) {
    // The stop event stands first, so its index is the one reported as SYNC_WAIT_OBJECT_0. A stop
    // is noticed only here, after the queue has been worked off, and a failed wait ends the thread
    // in the same way.
    const uint32_t w = sync_WaitAny(objs, SYNC_INFINITE);
    if (w == SYNC_WAIT_OBJECT_0 || w == SYNC_WAIT_FAILED) return KST_OK;
    while (sched_RunOne(h)) {
    }
    std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
    // Test and reset share the queue lock, so no task can be queued between them. One queued
    // afterwards is followed by the tick's own sync_SetEvent.
    if (!h->pQueueHead) kst_ignore(sync_ResetEvent(h->hSchedulerEvent), "set again by the next queueing");
  }
}

// Only sets a flag; the next sched_Tick does the loading, which keeps changes to the task list on
// the tick's thread.
KstStatus sched_RequestReload(TaskScheduler* h) {
  if (!h) return KST_E_SCHED_FAIL;
  h->bReloadRequested = 1;
  return KST_OK;
}

KstStatus sched_SignalLogon(TaskScheduler* h, int32_t flag) {
  if (!h) return KST_E_SCHED_FAIL;
  h->bLogonSignal = flag;
  h->nLogonCountdown = 100;
  return KST_OK;
}

// Clears PendingTask in files that now pass the check and asks for one reload if there were such
// files. The result follows the last file listed, and is KST_OK when there are none.
KstStatus sched_RecheckPending(TaskScheduler* h, int32_t flag) {
  if (!h || !flag) return KST_E_SCHED_FAIL;
  bool changed = false, lastPassed = true;
  for (const std::wstring& file : task_files(h->szTaskDir)) {
    lastPassed = sched_CheckTask(h, file) != 0;
    if (lastPassed && taskini_Number(file, L"Task", L"PendingTask") != 0) {
      kst_ignore(taskini_WriteInt(file, L"Task", L"PendingTask", 0), "checked again at the next recheck");
      changed = true;
    }
  }
  if (changed) kst_ignore(sched_RequestReload(h), "cannot fail with a handle");
  return lastPassed ? KST_OK : KST_E_SCHED_FAIL;
}

// Ticks and sched_Run must have ended before this call, because both work on h, which is deleted
// here along with its own queue lock.
KstStatus sched_Destroy(TaskScheduler** handle) {
  if (!handle || !*handle) return KST_E_SCHED_FAIL;
  TaskScheduler* h = *handle;
  destroy_tasks(h);
  {
    std::lock_guard<std::mutex> lock(h->mRunning);
    for (auto& rec : h->RunningList) {
      TaskRunRecord* run = rec->pRun.get();
      // Only a run that still reports status 0 is asked to stop; a finished one just has its
      // cookie and module released.
      end_run(rec.get(), run->pfnGetTaskStatus && run->pfnGetTaskStatus(run->pCookie) == 0);
    }
    h->RunningList.clear();
  }
  delete h;
  *handle = nullptr;
  return KST_OK;
}

std::string sched_StateText(TaskScheduler* h) {
  std::string out;
  if (!h) return out;
  // Held for the whole listing so that the scheduler thread cannot change a loaded task's times
  // while they are read.
  std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
  // Goes by the files rather than the list, so a task dropped from the list is still shown, with
  // enabled and last run read from storage and next run 0.
  for (const std::wstring& file : task_files(h->szTaskDir)) {
    const ScheduledTask* loaded = nullptr;
    for (const ScheduledTask* t = h->pTasks; t && !loaded; t = t->pNext)
      if (t->szTaskFile == file) loaded = t;
    std::wstring id, name, product;
    kst_ignore(taskini_Text(file, L"Task", L"TaskID", TASK_TEXT_CHARS, L"", &id), "shown empty");
    kst_ignore(taskini_Text(file, L"Task", L"TaskName", TASK_TEXT_CHARS, L"", &name), "shown empty");
    kst_ignore(taskini_Text(file, L"Task", L"SoftwareID", TASK_TEXT_CHARS, L"", &product), "shown empty");
    const int32_t type = taskini_Number(file, L"Schedule", L"Type");
    const bool enabled = loaded ? loaded->bEnabled != 0 : taskini_Number(file, L"Settings", L"Enabled") != 0;
    const bool pending = taskini_Number(file, L"Task", L"PendingTask") != 0;
    const int64_t last = loaded ? loaded->tLastRun : taskreg_LoadLastRun(file);
    int64_t next = loaded ? task_GetNextRun(loaded) : 0;
    if (next == TASK_NO_RUN) next = -1;
    // Tabs and line breaks inside a text would shift the columns or split the line, so each
    // becomes a space.
    auto clean = [](const std::wstring& s) {
      std::string u = text_WideToUtf8(s);
      for (char& c : u)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      return u;
    };
    out += clean(id) + "\t" + clean(name) + "\t" + clean(product) + "\t" + task_TypeName(type) + "\t" +
           (enabled ? "1" : "0") + "\t" + (pending ? "1" : "0") + "\t" + std::to_string(last) + "\t" +
           std::to_string(next) + "\n";
  }
  return out;
}
