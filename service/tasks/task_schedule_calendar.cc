// Next run times of the four calendar kinds. Run days are local dates stepped as day numbers,
// and each run day's time is its clock time converted on that day, so a daily 10:00 task
// stays at 10:00 across daylight-saving changes. Searches jump to the run days around now
// instead of walking from the start day, so a start ten years back costs no more than one
// yesterday.
#include <algorithm>

#include "platform/clock.h"
#include "service/tasks/task_calendar.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_schedule.h"
#include "service/tasks/tasks_context.h"

namespace {

constexpr int32_t kMaxRounds = 4096;  // run days looked at in one search; far above any real need

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t TaskSchedule::StartDay() const { return taskcal_DayNumber(nStartYear, nStartMonth, nStartDay); }
int64_t TaskSchedule::StopDay() const { return taskcal_DayNumber(nStopYear, nStopMonth, nStopDay); }

bool TaskSchedule::RunTimeOf(int64_t day, int64_t* t) const {
  return taskcal_LocalTime(day, nStartHour, nStartMinute, t);
}

bool TaskSchedule::RepeatWindow(int64_t* interval, int64_t* window) const {
  if (nRepeatOption == 0) *interval = int64_t{nRepeatInterval} * 3600;
  else if (nRepeatOption == 1) *interval = int64_t{nRepeatInterval} * 60;
  else return false;
  if (nUntilOption == 0) {
    *window = ((int64_t{nUntilHour} - nStartHour) * 60 + nUntilMinute - nStartMinute) * 60;
    if (*window < 0) *window += 86400;
  } else if (nUntilOption == 1) {
    *window = int64_t{nUntilMinute} * 60;
  } else {
    return false;
  }
  return *interval > 0;
}

bool TaskSchedule::SlotAfter(int64_t d, int64_t now, int64_t* slot) const {
  int64_t interval = 0, window = 0;
  if (!RepeatWindow(&interval, &window)) return false;
  const int64_t s = now < d ? d : d + (floor_div(now - d, interval) + 1) * interval;
  if (s >= d + window) return false;
  *slot = s;
  return true;
}

template <class NextDay>
KstStatus TaskSchedule::SearchRunDays(NextDay next) {
  const int64_t prev = tNextRun;
  const int64_t now = pclock_Now();
  const bool repeat = bRepeatable == 1;
  int64_t interval = 0, window = 0;
  if (repeat && !RepeatWindow(&interval, &window)) return KST_E_SCHED_FAIL;
  int64_t nowDay = 0;
  if (!taskcal_LocalDay(now, &nowDay)) return KST_E_SCHED_FAIL;
  // Run days before this one ended, windows included, before now: a run time always lies on
  // its own local day.
  const int64_t slack = repeat ? window / 86400 + 1 : 0;
  int64_t from = std::max(StartDay(), nowDay - slack);
  for (int32_t round = 0; round < kMaxRounds; ++round) {
    int64_t day = 0, d = 0;
    if (!next(from, &day)) break;
    if (HasStopDate() && day > StopDay()) break;
    if (!RunTimeOf(day, &d)) return KST_E_SCHED_FAIL;
    int64_t slot = 0;
    if (now < d) {
      tNextRun = d + RandomDelayMinutes() * 60;
      break;
    }
    if (repeat && SlotAfter(d, now, &slot)) {
      tNextRun = slot + RandomDelayMinutes() * 60;
      break;
    }
    from = day + 1;
  }
  if (tNextRun == prev) bFinished = 1;
  return KST_OK;
}

KstStatus TaskScheduleDaily::ComputeNextRun() {
  const int64_t start = StartDay(), step = nRepeatDays;
  return SearchRunDays([&](int64_t from, int64_t* day) {
    const int64_t k = from <= start ? 0 : floor_div(from - start + step - 1, step);
    *day = start + k * step;
    return true;
  });
}

KstStatus TaskScheduleWeekly::ComputeNextRun() {
  const int64_t start = StartDay();
  const int64_t sunday0 = start - taskcal_Weekday(start);
  const int64_t n = nRepeatWeeks;
  const int32_t mask = nDaysOfWeekMask & 0x7F;
  return SearchRunDays([&](int64_t from, int64_t* day) {
    int64_t x = std::max(from, start);
    for (int i = 0; i < 3; ++i) {
      int64_t w = floor_div(x - sunday0, 7);
      if (w % n != 0) {
        w = (w / n + 1) * n;
        x = sunday0 + 7 * w;
      }
      for (int64_t dd = x; dd < sunday0 + 7 * w + 7; ++dd) {
        if (mask & (1 << taskcal_Weekday(dd))) {
          *day = dd;
          return true;
        }
      }
      x = sunday0 + 7 * (w + n);
    }
    return false;
  });
}

KstStatus TaskScheduleMonthly::ComputeNextRun() {
  return SearchRunDays([&](int64_t from, int64_t* day) {
    const int64_t x = std::max(from, StartDay());
    const TaskCivil c = taskcal_Civil(x);
    int32_t y = c.nYear, m = c.nMonth;
    // Twelve years of months cover every gap, the 29th of February across 2100 included.
    for (int32_t i = 0; i < 12 * 12; ++i) {
      if (nMonthsMask & (1 << (m - 1))) {
        const int32_t dim = taskcal_DaysInMonth(y, m);
        int32_t dom = 0;
        if (nMonthOption == 0) {
          dom = nDayOfMonth <= dim ? nDayOfMonth : 0;
        } else {
          const int32_t f = taskcal_Weekday(taskcal_DayNumber(y, m, 1));
          const int32_t first = 1 + (nDayOfWeek - f + 7) % 7;
          dom = nWeekOfMonth >= 4 ? first + 7 * ((dim - first) / 7) : first + 7 * nWeekOfMonth;
        }
        if (dom > 0) {
          const int64_t dd = taskcal_DayNumber(y, m, dom);
          if (dd >= x) {
            *day = dd;
            return true;
          }
        }
      }
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    return false;
  });
}

KstStatus TaskScheduleOnce::ComputeNextRun() {
  const int64_t prev = tNextRun;
  const int64_t now = pclock_Now();
  int64_t start = 0;
  if (!RunTimeOf(StartDay(), &start)) return KST_E_SCHED_FAIL;
  if (now < start) {
    tNextRun = start + RandomDelayMinutes() * 60;
  } else {
    if (bRunIfMissed && taskini_Int(szTaskFile, L"Schedule", L"TaskFinished", 0) != 1) tNextRun = start;
    if (bRepeatable == 1) {
      int64_t interval = 0, window = 0;
      if (!RepeatWindow(&interval, &window)) return KST_E_SCHED_FAIL;
      int64_t k = start;
      if (now > k) k = start + floor_div(now - start + interval - 1, interval) * interval;
      // The slot just run is not the next one, also when the run ended within its second.
      if (k == prev) k += interval;
      if (k <= start + window) {
        tNextRun = k + RandomDelayMinutes() * 60;
        kst_ignore(taskini_WriteInt(szTaskFile, L"Schedule", L"TaskFinished", 0),
                   "the run mark is written again after the run");
      }
    }
  }
  if (tNextRun == prev) bFinished = 1;
  return KST_OK;
}
