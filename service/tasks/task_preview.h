// The run times of one task file's schedule, computed offline (no agent, no registry writes)
// so that an administrator can check a schedule before publishing it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

struct TaskPreview {
  int32_t nType = -1;
  std::vector<int64_t> runs;  // the next run times, in order
  bool bFinished = false;     // the schedule has no run after the last one listed
  std::wstring szEvent;       // event kinds: when they run, instead of times
  std::wstring szWhy;         // why the schedule is refused
};

// KST_OK with the preview; KST_E_SCHED_FAIL when the loader refuses the schedule (szWhy says
// why). The file is read from a temporary copy, so the kinds that mark their runs in the
// file leave the original untouched. Installs its own tasks context and, while it runs, its own
// clock (from `now`) and generator as the process's; both return to the system's after.
KstStatus task_PreviewRuns(const std::wstring& taskFile, int64_t now, int32_t count, TaskPreview* out);
