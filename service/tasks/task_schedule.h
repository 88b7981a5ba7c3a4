// The schedule model: TaskSchedule, the base of the nine schedule kinds, each a derived class
// that reads its keys of a task file's [Schedule] section and computes the task's next run
// time. This is the service's one class hierarchy; the virtual operations keep this order:
// destructor, ComputeNextRun, SaveRunTime, LoadRunTime, OnTaskRun, Load. Every operation
// returns KST_OK or KST_E_SCHED_FAIL. Times are 64-bit seconds since 1970; clock
// values of the schedule (start, stop, until) are local time.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/status.h"
#include "platform/sync.h"

constexpr KstStatus KST_E_SCHED = KST_E_SCHED_FAIL;
// GetNextRun of a finished schedule: a time that never falls due.
constexpr int64_t TASK_NO_RUN = std::numeric_limits<int64_t>::max();

struct TaskScheduler;

enum TaskScheduleType : int32_t {
  TASK_DAILY = 0, TASK_WEEKLY = 1, TASK_MONTHLY = 2, TASK_ONCE = 3, TASK_AT_STARTUP = 4,
  TASK_AT_LOGON = 5, TASK_WHEN_IDLE = 6, TASK_IMMEDIATE = 7, TASK_ON_DIALUP = 8,
};

class TaskSchedule {
 public:
  explicit TaskSchedule(TaskScheduler* owner) : pOwner(owner) {}
  virtual ~TaskSchedule() = default;
  TaskSchedule(const TaskSchedule&) = delete;
  TaskSchedule& operator=(const TaskSchedule&) = delete;

  virtual KstStatus ComputeNextRun() { return KST_OK; }
  virtual KstStatus SaveRunTime(int64_t t, const std::wstring& taskFile, const wchar_t* valueName);
  virtual KstStatus LoadRunTime(int64_t* t, const std::wstring& taskFile, const wchar_t* valueName);
  virtual KstStatus OnTaskRun() { return KST_OK; }
  virtual KstStatus Load(const std::wstring& taskFile);  // the common keys

  void SetNextRun(int64_t t) { tNextRun = t; }
  int64_t GetNextRun() const { return bFinished ? TASK_NO_RUN : tNextRun; }
  int32_t IsFinished() const { return bFinished; }
  int32_t GetRunIfMissed() const { return bRunIfMissed; }
  // Whole minutes of random delay for one run time: 0 to window - 1.
  int32_t RandomDelayMinutes() const;
  // Whether the last firing kept in "LTTR" was on today's local date (false for flag 0).
  bool RanToday(int32_t bFlag) const;

  TaskScheduler* pOwner = nullptr;
  int32_t bGMTTime = 0;
  int32_t nStartHour = 0, nStartMinute = 0, nStartDay = 0, nStartMonth = 0, nStartYear = 0;
  int32_t bStopDateValid = 0;
  int32_t nStopDay = 0, nStopMonth = 0, nStopYear = 0;
  int32_t bRepeatable = 0;
  int32_t nRepeatOption = 0;
  int32_t nRepeatInterval = 0;
  int32_t nUntilOption = 0;
  int32_t nUntilHour = 0;
  int32_t nUntilMinute = 0;
  int64_t tNextRun = 0;
  int32_t bFinished = 0;
  int32_t bRandomize = 0;
  int32_t nRandomWindowMins = 0;  // a negative window counts as none
  int32_t bOnceADay = 0;
  int32_t bRunIfMissed = 0;
  std::wstring szTaskFile;

 protected:
  // The common keys without the stop date and with the once kind's differences.
  KstStatus LoadStartAndRepeat(const std::wstring& taskFile, bool bOnce);
  // The random keys of the once, event and immediate kinds.
  void LoadRandom(const std::wstring& taskFile);
  // The repetition of one run day: interval and window in seconds; false for a bad option.
  bool RepeatWindow(int64_t* interval, int64_t* window) const;
  // The first slot of the run day starting at d that is after now and before the window's end.
  bool SlotAfter(int64_t d, int64_t now, int64_t* slot) const;
  int64_t StartDay() const;
  bool HasStopDate() const { return bStopDateValid == 1; }
  int64_t StopDay() const;
  // The run time of a run day; false when the system cannot convert it.
  bool RunTimeOf(int64_t day, int64_t* t) const;
  // Searches run days from the first day that may still hold a run at or after now: the
  // search of the daily, weekly and monthly kinds, with `next` giving the first run day at or
  // after a day (false: none). Applies the finished rule.
  template <class NextDay>
  KstStatus SearchRunDays(NextDay next);
};

class TaskScheduleDaily : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus Load(const std::wstring& taskFile) override;
  int32_t nRepeatDays = 0;
};

class TaskScheduleWeekly : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus Load(const std::wstring& taskFile) override;
  int32_t nRepeatWeeks = 0;
  int32_t nDaysOfWeekMask = 0;
};

class TaskScheduleMonthly : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus Load(const std::wstring& taskFile) override;
  int32_t nMonthOption = 0;
  int32_t nDayOfMonth = 0;
  int32_t nWeekOfMonth = 0;  // key value - 1
  int32_t nDayOfWeek = 0;    // key value - 1
  int32_t nMonthsMask = 0;
};

class TaskScheduleOnce : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus OnTaskRun() override;
  KstStatus Load(const std::wstring& taskFile) override;
};

// The three event kinds keep their last firing ("LTTR") through the base registry calls and
// no next run time.
class TaskScheduleEvent : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus SaveRunTime(int64_t, const std::wstring&, const wchar_t*) override { return KST_OK; }
  KstStatus LoadRunTime(int64_t*, const std::wstring&, const wchar_t*) override { return KST_E_SCHED; }
  KstStatus Load(const std::wstring& taskFile) override;
};

class TaskScheduleAtStartup : public TaskScheduleEvent {
 public:
  explicit TaskScheduleAtStartup(TaskScheduler* owner);
  KstStatus ComputeNextRun() override;
  int32_t bJustBooted = 0;
};

class TaskScheduleAtLogon : public TaskScheduleEvent {
 public:
  using TaskScheduleEvent::TaskScheduleEvent;
  KstStatus ComputeNextRun() override;
  KstStatus OnTaskRun() override;
};

class TaskScheduleWhenIdle : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus SaveRunTime(int64_t, const std::wstring&, const wchar_t*) override { return KST_OK; }
  KstStatus LoadRunTime(int64_t*, const std::wstring&, const wchar_t*) override { return KST_E_SCHED; }
  KstStatus Load(const std::wstring& taskFile) override;
  int32_t nIdleMinutes = 0;
  int32_t bIdleFired = 0;
};

class TaskScheduleImmediate : public TaskSchedule {
 public:
  using TaskSchedule::TaskSchedule;
  KstStatus ComputeNextRun() override;
  KstStatus SaveRunTime(int64_t, const std::wstring&, const wchar_t*) override { return KST_OK; }
  KstStatus LoadRunTime(int64_t*, const std::wstring&, const wchar_t*) override { return KST_E_SCHED; }
  KstStatus Load(const std::wstring& taskFile) override;
  std::wstring szOwnTaskFile;
};

class TaskScheduleOnDialUp : public TaskScheduleEvent {
 public:
  explicit TaskScheduleOnDialUp(TaskScheduler* owner);
  KstStatus ComputeNextRun() override;
  SyncHandle hDialUpEvent;  // "QRVAgentDialUpDetectedEvent", manual reset
};

// The schedule of a kind, or null for a type outside 0 to 8.
std::unique_ptr<TaskSchedule> task_CreateSchedule(int32_t type, TaskScheduler* owner);
// The kind's name as kstctl shows it ("daily", "weekly", ...); "unknown" outside 0 to 8.
const char* task_TypeName(int32_t type);
