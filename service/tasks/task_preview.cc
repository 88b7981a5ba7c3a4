/*
 * Works out a task file's coming run times, or a sentence for event kinds, without running the
 * task. It copies the file, puts its own clock, generator and context in place of the process's,
 * and drives a real schedule object through compute and run until enough times are gathered or the
 * schedule ends. Those replacements are process-wide, so every path after they are set must reach
 * the cleanup at the end. The enabled flag and platform that task_Load checks play no part.
 */
#include "service/tasks/task_preview.h"

#include <atomic>
#include <cstdlib>

#include "common/random.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_schedule.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/tasks_context.h"

namespace {

std::wstring event_text(const TaskSchedule& s, int32_t type) {
  std::wstring t;
  switch (type) {
    case TASK_AT_STARTUP: t = L"runs within five minutes of each system start"; break;
    case TASK_AT_LOGON: t = L"runs a minute after each user logon"; break;
    case TASK_WHEN_IDLE:
      // The cast holds because the object was created from this same type. The dial-up kind, whose
      // object is created as the logon kind, uses just the shared fields.
      t = L"runs after " + std::to_wstring(static_cast<const TaskScheduleWhenIdle&>(s).nIdleMinutes) +
          L" minutes without keyboard or mouse input, and is stopped at the next input";
      break;
    case TASK_IMMEDIATE: t = L"runs once, right after the agent loads it"; break;
    case TASK_ON_DIALUP: t = L"runs when a dial-up connection comes up"; break;
    default: break;
  }
  if (type != TASK_WHEN_IDLE && s.bOnceADay) t += L", at most once a day";
  // A window of n minutes means a delay of 0 to n - 1: 5 is shown as up to 4 minutes, and 1 means
  // no delay, so nothing is added.
  if (type != TASK_WHEN_IDLE && s.bRandomize && s.nRandomWindowMins > 1)
    t += L", delayed by up to " + std::to_wstring(s.nRandomWindowMins - 1) + L" minutes";
  return t;
}

}  // namespace

KstStatus task_PreviewRuns(const std::wstring& taskFile, int64_t now, int32_t count, TaskPreview* out) {
  *out = TaskPreview{};
  const char* tmp = std::getenv("TMPDIR");
  std::string copy;
  if (!pfile_Exists(text_WideToUtf8(taskFile))) {
    out->szWhy = L"the file does not exist";
    return KST_E_SCHED_FAIL;
  }
  // Working on a copy matters because OnTaskRun marks each previewed run as done; the real file
  // must not take those marks.
  if (kst_failed(pfile_MakeTempName(tmp && *tmp ? tmp : "/tmp", "tsk", 0, &copy)) ||
      kst_failed(pfile_Copy(text_WideToUtf8(taskFile), copy, true))) {
    out->szWhy = L"the file cannot be copied for reading";
    return KST_E_SCHED_FAIL;
  }
  const std::wstring file = text_Utf8ToWide(copy);
  // The schedule reads the process's clock and generator: while the preview runs they are
  // its own clock, moved from run to run, and a generator without random delay (the earliest
  // times). kstctl previews in a process of its own.
  std::atomic<int64_t> clock{now};
  pclock_SetNowSourceForTest(&clock);
  kst_SetRandForTest([] { return 0; }, nullptr);
  auto why = std::make_shared<std::wstring>();
  TasksContext c;
  c.pfnUptimeMs = [] { return int64_t{0}; };
  // Each line replaces the one before, so the last line logged during a failed Load becomes the
  // reason, less its prefix up to the first colon and space.
  c.pfnLog = [why](const std::wstring& line) { *why = line; };
  tasks_SetContext(std::move(c));

  KstStatus result = KST_OK;
  TaskScheduler owner;
  out->nType = taskini_Number(file, L"Schedule", L"Type");
  // The dial-up kind's keys are the other event kinds'; its object would open the agent's
  // dial-up event, and an offline look makes nothing.
  auto s = task_CreateSchedule(out->nType == TASK_ON_DIALUP ? TASK_AT_LOGON : out->nType, &owner);
  if (!s) {
    out->szWhy = L"[Schedule] Type " + std::to_wstring(out->nType) + L" is not a schedule kind (0 to 8)";
    result = KST_E_SCHED_FAIL;
  } else if (kst_failed(s->Load(file))) {
    const size_t colon = why->find(L": ");
    out->szWhy = colon != std::wstring::npos ? why->substr(colon + 2)
                                             : L"a key the kind needs is missing or 0, or TaskFinished is set";
    // Relies on the event kinds being numbered from TASK_AT_STARTUP upwards, after all the kinds
    // with computable times.
    result = KST_E_SCHED_FAIL;
  } else if (out->nType >= TASK_AT_STARTUP) {
    out->szEvent = event_text(*s, out->nType);
  } else {
    // Reaching count leaves bFinished false, so a full list does not say whether more runs follow.
    // If a later computation fails, the runs already gathered stay in out beside the error.
    for (int32_t i = 0; i < count; ++i) {
      if (kst_failed(s->ComputeNextRun())) {
        out->szWhy = L"the repetition's RepeatOption or UntilOption is not 0 or 1";
        result = KST_E_SCHED_FAIL;
        break;
      }
      if (s->GetNextRun() == TASK_NO_RUN) {
        out->bFinished = true;
        break;
      }
      const int64_t t = s->GetNextRun();
      out->runs.push_back(t);
      kst_ignore(s->OnTaskRun(), "the copy's own mark");
      // Moving the clock to the run just taken lets the next computation look beyond it. It never
      // goes back: from 1000, a run at 900 leaves it at 1000 and one at 4600 moves it to 4600.
      if (t > clock.load()) clock = t;
    }
  }
  // The schedule goes first, while the context and clock it uses are still in place. The clock
  // source must then be cleared before returning, as it points at a local variable. The context is
  // emptied, not put back to what it was.
  s.reset();
  tasks_SetContext(TasksContext{});
  pclock_SetNowSourceForTest(nullptr);
  kst_SetRandForTest(nullptr, nullptr);
  kst_ignore(pfile_Delete(copy), "a temporary copy");
  return result;
}
