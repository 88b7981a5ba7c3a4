// The base schedule: registry times, the random delay, the once-a-day rule, the common keys
// of [Schedule] with their checks, and the kinds' loads.
#include "service/tasks/task_schedule.h"

#include <cwchar>

#include "common/random.h"
#include "platform/clock.h"
#include "service/tasks/task_calendar.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"

namespace {

// Turns the [Schedule] section of a task file into the fields that the kinds' ComputeNextRun works
// on later. task_CreateSchedule picks the class for a type number, and Load must then succeed
// before the object is asked for a run time. The daily, weekly and monthly loads go through
// TaskSchedule::Load, the once kind shares LoadStartAndRepeat with it, and the remaining kinds
// read a few keys of their own. A failed load can leave fields half filled, so that object is not
// to be used. RandomDelayMinutes and RanToday serve the later computations.
constexpr const wchar_t* kSched = L"Schedule";
constexpr uint32_t kDateChars = 64;

int32_t num(const std::wstring& f, const wchar_t* key) { return taskini_Number(f, kSched, key); }

// "%4d%2d%2d%2d%2d" (or its first three fields); fields not given stay 0.
void parse_date(const std::wstring& text, int32_t* y, int32_t* mo, int32_t* d, int32_t* h = nullptr,
                int32_t* mi = nullptr) {
  // swscanf leaves unmatched fields untouched, so they start at 0.
  int a = 0, b = 0, c = 0, e = 0, g = 0;
  // The widths cut a run of digits into fields: 202405101000 gives 2024, 5, 10, 10 and 0. Empty
  // text returns EOF, which is below 1, so every field becomes 0.
  const int n = std::swscanf(text.c_str(), L"%4d%2d%2d%2d%2d", &a, &b, &c, &e, &g);
  *y = n >= 1 ? a : 0;
  *mo = n >= 2 ? b : 0;
  *d = n >= 3 ? c : 0;
  if (h) *h = n >= 4 ? e : 0;
  if (mi) *mi = n >= 5 ? g : 0;
}

bool valid_date(int32_t y, int32_t mo, int32_t d) {
  // The month range is tested first, so taskcal_DaysInMonth is called just with months 1 to 12.
  return y > 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= taskcal_DaysInMonth(y, mo);
}
bool valid_clock(int32_t h, int32_t mi) { return h >= 0 && h <= 23 && mi >= 0 && mi <= 59; }

// Logs the reason and nothing more; the caller still has to return the failure. Keys that are
// missing or 0 fail without a log line, while values out of range are logged.
void refuse(const std::wstring& file, const wchar_t* why) {
  tasks_Ctx().pfnLog(L"The schedule of " + file + L" is refused: " + why);
}

}  // namespace

KstStatus TaskSchedule::SaveRunTime(int64_t t, const std::wstring& taskFile, const wchar_t* valueName) {
  return taskreg_SaveTime(t, taskFile, valueName, bFinished != 0);
}

KstStatus TaskSchedule::LoadRunTime(int64_t* t, const std::wstring& taskFile, const wchar_t* valueName) {
  return taskreg_LoadTime(t, taskFile, valueName);
}

int32_t TaskSchedule::RandomDelayMinutes() const {
  if (!bRandomize || nRandomWindowMins <= 0) return 0;
  // The delay is the draw scaled to 0 to window - 1 and rounded to the nearest minute. With a
  // window of 10 the span is 9, and a draw of 16384 gives (147456 + 16383) / 32767 = 5. The 64-bit
  // product cannot overflow for draws up to 32767.
  const int64_t span = nRandomWindowMins - 1;
  auto muldiv = [span](int64_t g) { return static_cast<int32_t>((g * span + 32767 / 2) / 32767); };
  int32_t r = muldiv(kst_Rand());
  // A result of 0 is drawn once more, which makes a run without delay rarer but still possible.
  if (r == 0) r = muldiv(kst_Rand());
  return r;
}

bool TaskSchedule::RanToday(int32_t bFlag) const {
  if (!bFlag) return false;
  int64_t last = 0;
  // An unreadable or missing time counts as not run today, so the task may fire.
  if (kst_failed(taskreg_LoadTime(&last, szTaskFile, L"LTTR")) || last == 0) return false;
  int64_t day = 0, nextMidnight = 0;
  // The limit is the midnight after the last firing's local day, converted as a date of its own.
  // Adding 86400 seconds would miss it on the days of a clock change.
  if (!taskcal_LocalDay(last, &day) || !taskcal_LocalTime(day + 1, 0, 0, &nextMidnight)) return false;
  return pclock_Now() < nextMidnight;
}

void TaskSchedule::LoadRandom(const std::wstring& f) {
  bRandomize = num(f, L"RandomizationEnabled");
  if (bRandomize) nRandomWindowMins = num(f, L"RandomizationWndMins");
}

KstStatus TaskSchedule::LoadStartAndRepeat(const std::wstring& f, bool bOnce) {
  if (f.empty()) return KST_E_SCHED_FAIL;
  // Kept for later: the once kind reads and writes its TaskFinished mark through this path, and
  // RanToday looks up its registry time by it.
  szTaskFile = f;
  bRunIfMissed = num(f, L"RunIfMissed");
  bGMTTime = num(f, L"GMTTime");
  LoadRandom(f);
  // Just the value 1 stops a once task; any other number, such as 2, still loads. The immediate
  // kind refuses every value but 0.
  if (bOnce && taskini_Int(f, kSched, L"TaskFinished", 0) == 1) return KST_E_SCHED_FAIL;
  std::wstring text;
  if (kst_failed(taskini_Text(f, kSched, L"StartDateTime", kDateChars, L"", &text))) return KST_E_SCHED_FAIL;
  parse_date(text, &nStartYear, &nStartMonth, &nStartDay, &nStartHour, &nStartMinute);
  // Zero fields, which is also how a missing key parses, fail silently. Month 13 passes here and
  // is refused with a reason below.
  if (nStartYear == 0 || nStartMonth == 0 || nStartDay == 0) return KST_E_SCHED_FAIL;
  if (!valid_date(nStartYear, nStartMonth, nStartDay) || !valid_clock(nStartHour, nStartMinute)) {
    refuse(f, L"StartDateTime is not a date and time");
    return KST_E_SCHED_FAIL;
  }
  if (bGMTTime) {
    TaskCivil c;
    // The offset of the start date is applied once, and the result is the local clock time of all
    // run days. In Berlin 23:30 UTC on 9 March 2002 becomes 00:30 on 10 March, so the date has to
    // be taken over along with the clock.
    if (!taskcal_UtcToLocal(nStartYear, nStartMonth, nStartDay, nStartHour, nStartMinute, &c,
                            &nStartHour, &nStartMinute))
      return KST_E_SCHED_FAIL;
    nStartYear = c.nYear;
    nStartMonth = c.nMonth;
    nStartDay = c.nDay;
  }
  // The once kind reads no stop date, and bStopDateValid stays 0 for it.
  if (!bOnce) {
    bStopDateValid = num(f, L"StopDateValid");
    if (bStopDateValid) {
      if (kst_failed(taskini_Text(f, kSched, L"StopDateTime", kDateChars, L"", &text))) return KST_E_SCHED_FAIL;
      // Clock digits are dropped. The stop day itself still runs, since the search ends at the
      // first run day after it.
      parse_date(text, &nStopYear, &nStopMonth, &nStopDay);
      if (nStopYear == 0 || nStopMonth == 0 || nStopDay == 0) return KST_E_SCHED_FAIL;
      if (!valid_date(nStopYear, nStopMonth, nStopDay)) {
        refuse(f, L"StopDateTime is not a date");
        return KST_E_SCHED_FAIL;
      }
    }
  }
  bRepeatable = num(f, L"TaskRepeatable");
  if (!bRepeatable) return KST_OK;
  // 0 counts the interval in hours and 1 in minutes. Another value loads, but RepeatWindow rejects
  // it and ComputeNextRun then fails.
  nRepeatOption = num(f, L"RepeatOption");
  nRepeatInterval = num(f, L"RepeatInterval");
  if (nRepeatInterval == 0) return KST_E_SCHED_FAIL;
  if (nRepeatInterval < 0) {
    refuse(f, L"RepeatInterval is negative");
    return KST_E_SCHED_FAIL;
  }
  // A value other than 0 or 1 passes the load and fails in RepeatWindow, like a bad RepeatOption.
  nUntilOption = num(f, L"UntilOption");
  if (nUntilOption == 0) {
    // A missing key reads as its default.
    kst_ignore(taskini_Text(f, kSched, L"UntilTime", kDateChars, bOnce ? L"" : L"0", &text),
               "the default stands in");
    int32_t y = 0, mo = 0, d = 0;
    // Both defaults parse to 00:00. The date digits have to be present to reach the clock digits:
    // 000000001200 means 12:00.
    parse_date(text, &y, &mo, &d, &nUntilHour, &nUntilMinute);
    if (!valid_clock(nUntilHour, nUntilMinute)) {
      refuse(f, L"UntilTime is not a clock time");
      return KST_E_SCHED_FAIL;
    }
    if (bGMTTime) {
      TaskCivil c;
      // The offset from UTC depends on the date, so with GMTTime the until time needs a real date;
      // without one the schedule is refused.
      if (!valid_date(y, mo, d) ||
          !taskcal_UtcToLocal(y, mo, d, nUntilHour, nUntilMinute, &c, &nUntilHour, &nUntilMinute))
        return KST_E_SCHED_FAIL;
    }
  } else if (nUntilOption == 1) {
    // Here nUntilMinute holds a length and not a clock minute, so it may exceed 59: 90 gives a
    // window of 5400 seconds.
    nUntilHour = 0;
    nUntilMinute = num(f, L"UntilDuration");
    if (nUntilMinute == 0) return KST_E_SCHED_FAIL;
    if (nUntilMinute < 0) {
      refuse(f, L"UntilDuration is negative");
      return KST_E_SCHED_FAIL;
    }
  }
  return KST_OK;
}

KstStatus TaskSchedule::Load(const std::wstring& f) { return LoadStartAndRepeat(f, false); }

KstStatus TaskScheduleDaily::Load(const std::wstring& f) {
  if (kst_failed(TaskSchedule::Load(f))) return KST_E_SCHED_FAIL;
  nRepeatDays = num(f, L"RepeatDays");
  // The daily search divides by this step, so 0 must not get through.
  if (nRepeatDays == 0) return KST_E_SCHED_FAIL;
  if (nRepeatDays < 0) {
    refuse(f, L"RepeatDays is negative");
    return KST_E_SCHED_FAIL;
  }
  return KST_OK;
}

KstStatus TaskScheduleWeekly::Load(const std::wstring& f) {
  if (kst_failed(TaskSchedule::Load(f))) return KST_E_SCHED_FAIL;
  nRepeatWeeks = num(f, L"RepeatWeeks");
  nDaysOfWeekMask = num(f, L"MaskDaysOfWeek");
  if (nRepeatWeeks == 0 || nDaysOfWeekMask == 0) return KST_E_SCHED_FAIL;
  if (nRepeatWeeks < 0) {
    refuse(f, L"RepeatWeeks is negative");
    return KST_E_SCHED_FAIL;
  }
  // Bit 0 is Sunday and bit 6 Saturday. 128 sets bit 7 alone and selects no day, while 130 loads
  // and counts as Monday.
  if ((nDaysOfWeekMask & 0x7F) == 0) {
    refuse(f, L"MaskDaysOfWeek selects no weekday");
    return KST_E_SCHED_FAIL;
  }
  return KST_OK;
}

KstStatus TaskScheduleMonthly::Load(const std::wstring& f) {
  if (kst_failed(TaskSchedule::Load(f))) return KST_E_SCHED_FAIL;
  nMonthOption = num(f, L"MonthOption");
  if (nMonthOption == 0) {
    nDayOfMonth = num(f, L"DayNumOfMonth");
    if (nDayOfMonth == 0) return KST_E_SCHED_FAIL;
    if (nDayOfMonth < 0 || nDayOfMonth > 31) {
      refuse(f, L"DayNumOfMonth is not 1 to 31");
      return KST_E_SCHED_FAIL;
    }
  } else if (nMonthOption == 1) {
    // The keys count from 1 and the fields from 0, so a key of 0 becomes -1 and is caught below.
    // Week 4 stands for the last such weekday: keys 5 and 6 mean the last Friday.
    nWeekOfMonth = num(f, L"WeekNumOfMonth") - 1;
    nDayOfWeek = num(f, L"DayOfWeek") - 1;
    if (nWeekOfMonth < 0 || nWeekOfMonth > 4) {
      refuse(f, L"WeekNumOfMonth is not 1 to 5");
      return KST_E_SCHED_FAIL;
    }
    if (nDayOfWeek < 0 || nDayOfWeek > 6) {
      refuse(f, L"DayOfWeek is not 1 to 7");
      return KST_E_SCHED_FAIL;
    }
  } else {
    return KST_E_SCHED_FAIL;
  }
  nMonthsMask = num(f, L"MaskMonthsOfYear");
  if (nMonthsMask == 0) return KST_E_SCHED_FAIL;
  // Bit 0 is January and bit 11 December, so 4096 selects no month.
  if ((nMonthsMask & 0xFFF) == 0) {
    refuse(f, L"MaskMonthsOfYear selects no month");
    return KST_E_SCHED_FAIL;
  }
  if (nMonthOption == 0) {
    // A day that no selected month has (the 31st of April only) would never come.
    bool possible = false;
    // The year 2000 is a leap year, so the 29th passes for February alone.
    for (int32_t m = 1; m <= 12; ++m)
      if ((nMonthsMask & (1 << (m - 1))) && nDayOfMonth <= taskcal_DaysInMonth(2000, m)) possible = true;
    if (!possible) {
      refuse(f, L"no selected month has that day");
      return KST_E_SCHED_FAIL;
    }
  }
  return KST_OK;
}

KstStatus TaskScheduleOnce::Load(const std::wstring& f) { return LoadStartAndRepeat(f, true); }

KstStatus TaskScheduleOnce::OnTaskRun() {
  // The mark makes the next load fail and keeps ComputeNextRun from offering the missed start
  // again. ComputeNextRun sets it back to 0 when a repetition is still to come.
  kst_ignore(taskini_WriteInt(szTaskFile, kSched, L"TaskFinished", 1), "a lost mark runs the task once more");
  return KST_OK;
}

KstStatus TaskScheduleEvent::Load(const std::wstring& f) {
  // RanToday and the LTTR saves need the path, and the base load that would set it is not called
  // here.
  szTaskFile = f;
  bRandomize = num(f, L"RandomizationEnabled");
  bOnceADay = num(f, L"EnableRunTaskOnceADay");
  if (bRandomize) nRandomWindowMins = num(f, L"RandomizationWndMins");
  return KST_OK;
}

KstStatus TaskScheduleWhenIdle::Load(const std::wstring& f) {
  nIdleMinutes = num(f, L"IdleMinutes");
  if (nIdleMinutes == 0) return KST_E_SCHED_FAIL;
  if (nIdleMinutes < 0) {
    refuse(f, L"IdleMinutes is negative");
    return KST_E_SCHED_FAIL;
  }
  return KST_OK;
}

KstStatus TaskScheduleImmediate::Load(const std::wstring& f) {
  if (f.empty()) return KST_E_SCHED_FAIL;
  LoadRandom(f);
  // The mark is written when the run time is handed out, so a task loaded again after that is
  // refused.
  if (static_cast<uint32_t>(taskini_Int(f, kSched, L"TaskFinished", 0)) != 0) return KST_E_SCHED_FAIL;
  szOwnTaskFile = f;
  return KST_OK;
}

TaskScheduleAtStartup::TaskScheduleAtStartup(TaskScheduler* owner) : TaskScheduleEvent(owner) {
  // Uptime is read once, here, so a first ComputeNextRun after the five minutes still counts as a
  // start-up.
  bJustBooted = tasks_Ctx().pfnUptimeMs() < 300000 ? 1 : 0;
}

TaskScheduleOnDialUp::TaskScheduleOnDialUp(TaskScheduler* owner) : TaskScheduleEvent(owner) {
  // Manual reset: a wait that succeeds leaves the event set. If the creation fails the handle
  // stays empty and ComputeNextRun skips the wait.
  kst_ignore(sync_CreateNamedEvent("QRVAgentDialUpDetectedEvent", true, false, &hDialUpEvent),
             "without the event no dial-up is ever seen");
}

std::unique_ptr<TaskSchedule> task_CreateSchedule(int32_t type, TaskScheduler* owner) {
  switch (type) {
    case TASK_DAILY: return std::make_unique<TaskScheduleDaily>(owner);
    case TASK_WEEKLY: return std::make_unique<TaskScheduleWeekly>(owner);
    case TASK_MONTHLY: return std::make_unique<TaskScheduleMonthly>(owner);
    case TASK_ONCE: return std::make_unique<TaskScheduleOnce>(owner);
    case TASK_AT_STARTUP: return std::make_unique<TaskScheduleAtStartup>(owner);
    case TASK_AT_LOGON: return std::make_unique<TaskScheduleAtLogon>(owner);
    case TASK_WHEN_IDLE: return std::make_unique<TaskScheduleWhenIdle>(owner);
    case TASK_IMMEDIATE: return std::make_unique<TaskScheduleImmediate>(owner);
    case TASK_ON_DIALUP: return std::make_unique<TaskScheduleOnDialUp>(owner);
    default: return nullptr;
  }
}

const char* task_TypeName(int32_t type) {
  // Indexed by the type number, so the order must follow TaskScheduleType.
  static const char* kNames[] = {"daily", "weekly", "monthly", "once", "at start-up",
                                 "at logon", "when idle", "immediate", "on dial-up"};
  return type >= 0 && type <= 8 ? kNames[type] : "unknown";
}
