// ScheduledTask: one loaded task file with its schedule, as the scheduler's list and run
// queue hold it, and the task operations the scheduler calls.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "service/tasks/task_schedule.h"

struct ScheduledTask {
  TaskScheduler* pScheduler = nullptr;
  ScheduledTask* pNext = nullptr;
  ScheduledTask* pNextQueued = nullptr;
  int32_t bQueued = 0;
  int32_t nType = 0;
  std::unique_ptr<TaskSchedule> pSchedule;
  int32_t bRunIfMissed = 0;
  uint32_t nPriority = 99;
  std::wstring szTaskFile;
  std::wstring szTaskName;
  int32_t bEnabled = 0;
  int64_t tLastRun = 0;  // the start of the last run, 0 when none is known
};

void task_Init(ScheduledTask* t, TaskScheduler* scheduler);
// Turns the file into a loaded task; KST_E_SCHED_FAIL when it is not to be loaded.
KstStatus task_Load(ScheduledTask* t, const std::wstring& taskFile);
KstStatus task_Update(ScheduledTask* t);
int64_t task_GetNextRun(const ScheduledTask* t);
KstStatus task_LoadNextRun(ScheduledTask* t, int64_t* time);
KstStatus task_SaveNextRun(ScheduledTask* t, int64_t time);
KstStatus task_OnRun(ScheduledTask* t);
void task_Destroy(ScheduledTask* t);
