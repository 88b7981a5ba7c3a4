#include "service/tasks/task_calendar.h"

#include <ctime>
#include <initializer_list>
#include <utility>

#include "platform/clock.h"

// Day numbers by the proleptic Gregorian calendar (the civil-from-days method).
int64_t taskcal_DayNumber(int32_t year, int32_t month, int32_t day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TaskCivil taskcal_Civil(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  TaskCivil c;
  c.nDay = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  c.nMonth = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  c.nYear = static_cast<int32_t>(yoe + era * 400 + (c.nMonth <= 2 ? 1 : 0));
  return c;
}

int32_t taskcal_Weekday(int64_t d) {
  const int64_t w = (d + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

int32_t taskcal_DaysInMonth(int32_t year, int32_t month) {
  static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

namespace {

// The local time's offset from UTC at t; 0 when the system cannot say.
int32_t offset_at(int64_t t) {
  int32_t o = 0;
  return pclock_LocalOffset(t, &o) ? o : 0;
}

}  // namespace

// Local wall-clock seconds W (the local date and time counted as if it were UTC) belong to the
// instants W - o for the offsets o in force around W. The zone's rules are asked only for
// offsets (no mktime, which re-reads the zone on every call).
bool taskcal_LocalTime(int64_t dayNumber, int32_t hour, int32_t minute, int64_t* out) {
  const int64_t wall = dayNumber * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
  const int32_t before = offset_at(wall - 86400), after = offset_at(wall + 86400);
  bool found = false;
  int64_t best = 0;
  for (int32_t o : {before, after}) {
    const int64_t t = wall - o;
    if (offset_at(t) == o && (!found || t < best)) {
      best = t;
      found = true;
    }
    if (before == after) break;
  }
  if (!found) {
    // Skipped by a clock change: the change's instant, found between the two candidates, is
    // the first valid local time after the gap; rounded up to a whole minute.
    int64_t lo = wall - after, hi = wall - before;  // offset `before` at lo, `after` at hi
    if (lo > hi) std::swap(lo, hi);
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (offset_at(mid) == before ? lo : hi) = mid;
    }
    const int64_t w = hi + after;
    best = (w + 59) / 60 * 60 - after;
  }
  *out = best;
  return true;
}

bool taskcal_LocalDay(int64_t t, int64_t* dayNumber, int32_t* hour, int32_t* minute) {
  std::tm tm{};
  if (!pclock_ToLocal(t, &tm)) return false;
  *dayNumber = taskcal_DayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (hour) *hour = tm.tm_hour;
  if (minute) *minute = tm.tm_min;
  return true;
}

bool taskcal_UtcToLocal(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                        TaskCivil* date, int32_t* localHour, int32_t* localMinute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  int64_t t = 0;
  if (!pclock_FromUtc(tm, &t)) return false;
  int64_t d = 0;
  if (!taskcal_LocalDay(t, &d, localHour, localMinute)) return false;
  *date = taskcal_Civil(d);
  return true;
}
