/*
 * Turns a task file into a scheduled task and asks its schedule object for the run times. Loading
 * reads the keys, applies the checks that can refuse the file, then creates, loads and computes
 * the schedule, and last reconciles the computed time with the one stored earlier. The run and
 * time operations go through that schedule object, so without one they fail or report 0.
 */
#include "service/tasks/scheduled_task.h"

#include "libs/comn/misc.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"

// The links are cleared, not unhooked: a task still in a list would cut off whatever follows it.
// Call this before task_Load, which hands the scheduler on to the check and the schedule.
void task_Init(ScheduledTask* t, TaskScheduler* scheduler) {
  t->pScheduler = scheduler;
  t->pNext = nullptr;
  t->pNextQueued = nullptr;
  t->bQueued = 0;
  t->pSchedule.reset();
  t->szTaskFile.clear();
}

KstStatus task_Load(ScheduledTask* t, const std::wstring& file) {
  if (file.empty()) return KST_E_SCHED_FAIL;
  t->szTaskFile = file.substr(0, TASK_TEXT_CHARS - 1);
  if (kst_failed(taskini_Text(file, L"Task", L"TaskName", TASK_TEXT_CHARS, L"", &t->szTaskName)))
    return KST_E_SCHED_FAIL;
  t->bEnabled = taskini_Number(file, L"Settings", L"Enabled");
  std::wstring platforms;
  kst_ignore(taskini_Text(file, L"Task", L"Platforms", TASK_TEXT_CHARS, L"", &platforms), "empty: every platform");
  t->bRunIfMissed = taskini_Number(file, L"Schedule", L"RunIfMissed");
  const int32_t pending = taskini_Number(file, L"Task", L"PendingTask");
  // Room 10 leaves nine characters, so the number always fits int32_t; a missing key gives 99.
  t->nPriority = static_cast<uint32_t>(taskini_Number(file, L"Task", L"TaskPriority", L"99", 10));
  if (!t->bEnabled || pending != 0 ||
      qrvmcomn_IsPlatformMatch(tasks_Ctx().szPlatform.c_str(), platforms.c_str()) != 0)
    return KST_E_SCHED_FAIL;
  if (!sched_CheckTask(t->pScheduler, file)) {
    kst_ignore(taskini_WriteInt(file, L"Task", L"PendingTask", 1), "checked again at the next load");
    return KST_E_SCHED_FAIL;
  }
  t->nType = taskini_Number(file, L"Schedule", L"Type");
  t->pSchedule = task_CreateSchedule(t->nType, t->pScheduler);
  if (!t->pSchedule) return KST_E_SCHED_FAIL;
  if (kst_failed(t->pSchedule->Load(t->szTaskFile))) return KST_E_SCHED_FAIL;
  if (kst_failed(task_Update(t))) return KST_E_SCHED_FAIL;
  int64_t next = task_GetNextRun(t), stored = 0;
  KstStatus result = KST_OK;
  // The earlier time wins: with 1000 stored and 5000 computed, 1000 is kept and nothing is
  // written; with 800 computed, 800 is saved in place of 1000.
  if (kst_succeeded(task_LoadNextRun(t, &stored)) && next > stored) {
    next = stored;  // a run that fell due while the agent was away shows as overdue
  } else {
    result = task_SaveNextRun(t, next);
  }
  t->tLastRun = taskreg_LoadLastRun(file);
  // A finished schedule keeps reporting "no run" whatever is set here.
  t->pSchedule->SetNextRun(next);
  return result;
}

KstStatus task_Update(ScheduledTask* t) {
  if (!t->pSchedule) return KST_E_SCHED_FAIL;
  if (kst_failed(t->pSchedule->ComputeNextRun())) return KST_E_SCHED_FAIL;
  // A finished schedule is no failure here, so task_Load can succeed with a task that is already
  // disabled again.
  if (t->pSchedule->IsFinished()) {
    t->bEnabled = 0;
    if (!t->pScheduler || t->pScheduler->bLoaded)
      kst_ignore(taskreg_DeleteTask(t->szTaskFile), "purged after the next reload");
  }
  return KST_OK;
}

int64_t task_GetNextRun(const ScheduledTask* t) { return t->pSchedule ? t->pSchedule->GetNextRun() : 0; }

KstStatus task_LoadNextRun(ScheduledTask* t, int64_t* time) {
  if (!t->pSchedule) return KST_E_SCHED_FAIL;
  return t->pSchedule->LoadRunTime(time, t->szTaskFile, L"NTTR");
}

KstStatus task_SaveNextRun(ScheduledTask* t, int64_t time) {
  if (!t->pSchedule) return KST_E_SCHED_FAIL;
  return t->pSchedule->SaveRunTime(time, t->szTaskFile, L"NTTR");
}

KstStatus task_OnRun(ScheduledTask* t) { return t->pSchedule ? t->pSchedule->OnTaskRun() : KST_E_SCHED_FAIL; }

// The task must come from new and be out of the list and the run queue first, since its
// neighbours' pointers are not mended here.
void task_Destroy(ScheduledTask* t) {
  if (!t) return;
  t->pSchedule.reset();
  delete t;
}
