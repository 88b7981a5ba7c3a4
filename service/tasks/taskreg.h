// The per-task run state in the registry: under HKLM "SOFTWARE\Quorvane\Kestrane\Agent\Tasks"
// one subkey per task ID with the next run time "NTTR", the last event firing "LTTR", and
// "Taskname" and "TaskVersion". A stored time is trusted only while "TaskVersion" equals the
// task file's "Version" (without case). Times are kept as REG_DWORD read unsigned, so they hold
// until 2106. Failures are KST_E_SCHED_FAIL.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

constexpr const wchar_t* TASKREG_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Agent\\Tasks";

// Writes the time unless it is TASK_NO_RUN or the schedule has finished (then KST_OK).
KstStatus taskreg_SaveTime(int64_t time, const std::wstring& taskFile, const wchar_t* valueName,
                           bool bFinished);
// *time = 0, then the stored time when the task version matches.
KstStatus taskreg_LoadTime(int64_t* time, const std::wstring& taskFile, const wchar_t* valueName);
// The start of the task's last run ("LastRun"), kept for kstctl across restarts; the load
// gives 0 when there is none for this task version.
KstStatus taskreg_SaveLastRun(int64_t time, const std::wstring& taskFile);
int64_t taskreg_LoadLastRun(const std::wstring& taskFile);
// Deletes the subkey of the task file's "TaskID".
KstStatus taskreg_DeleteTask(const std::wstring& taskFile);
// Deletes every subkey whose name is none of the IDs (compared with case).
KstStatus taskreg_Purge(const std::vector<std::wstring>& loadedTaskIds);
