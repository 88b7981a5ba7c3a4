// Scheduler speed. BM_TickWith10000Tasks: one sched_Tick over 10,000 loaded daily tasks none
// of which is due (the pass the main loop makes every 500 ms); target 5 ms or less.
// BM_ComputeNextRunTenYearsBack: ComputeNextRun of a daily task whose start lies ten years
// back, every second day, with and without a repetition window; target 10 us or less.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "common/random.h"
#include "platform/clock.h"
#include "service/tasks/scheduled_task.h"
#include "service/tasks/task_calendar.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/tasks_context.h"

namespace {

std::atomic<int64_t> g_now{0};

KstStatus NoRun(void*, const std::wstring&, const std::shared_ptr<TaskRunRecord>&) { return KST_OK; }

void InstallContext() {
  pclock_SetNowSourceForTest(&g_now);
  kst_SetRandForTest([] { return 0; }, nullptr);
  TasksContext c;
  c.pfnInputStamp = [](int64_t* s) { *s = 1; return true; };
  tasks_SetContext(std::move(c));
}

std::unique_ptr<TaskScheduleDaily> Daily(TaskScheduler* owner, int32_t startYear, bool repeat) {
  auto s = std::make_unique<TaskScheduleDaily>(owner);
  s->nStartYear = startYear;
  s->nStartMonth = 5;
  s->nStartDay = 10;
  s->nStartHour = 10;
  s->nStartMinute = 0;
  s->nRepeatDays = 2;
  if (repeat) {
    s->bRepeatable = 1;
    s->nRepeatOption = 1;
    s->nRepeatInterval = 15;
    s->nUntilOption = 0;
    s->nUntilHour = 18;
    s->nUntilMinute = 0;
  }
  return s;
}

void BM_TickWith10000Tasks(benchmark::State& state) {
  InstallContext();
  int64_t base = 0;
  taskcal_LocalTime(taskcal_DayNumber(2024, 5, 10), 9, 0, &base);
  g_now = base;
  TaskScheduler* h = nullptr;
  kst_ignore(sched_Create(&h), "bench");
  kst_ignore(sched_SetRunCallback(h, NoRun, nullptr), "bench");
  for (int i = 0; i < 10000; ++i) {
    auto* t = new ScheduledTask();
    task_Init(t, h);
    t->szTaskFile = L"/nonexistent/" + std::to_wstring(i) + L".tsk";
    t->szTaskName = L"task " + std::to_wstring(i);
    t->bEnabled = 1;
    t->pSchedule = Daily(h, 2024, false);
    t->pSchedule->SetNextRun(base + 3600 + i);  // due later today
    t->pNext = h->pTasks;
    h->pTasks = t;
  }
  h->bLoaded = 1;
  for (auto _ : state) {
    kst_ignore(sched_Tick(h), "bench");
    g_now += 1;
    if (g_now > base + 3000) g_now = base;
  }
  state.counters["tasks"] = 10000;
  kst_ignore(sched_Destroy(&h), "bench");
}
BENCHMARK(BM_TickWith10000Tasks)->Unit(benchmark::kMillisecond);

void BM_ComputeNextRunTenYearsBack(benchmark::State& state) {
  InstallContext();
  int64_t now = 0;
  taskcal_LocalTime(taskcal_DayNumber(2024, 5, 10), 12, 7, &now);
  g_now = now;
  TaskScheduler owner;
  auto s = Daily(&owner, 2014, state.range(0) != 0);
  for (auto _ : state) {
    s->tNextRun = 0;
    s->bFinished = 0;
    kst_ignore(s->ComputeNextRun(), "bench");
    benchmark::DoNotOptimize(s->tNextRun);
  }
}
BENCHMARK(BM_ComputeNextRunTenYearsBack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
