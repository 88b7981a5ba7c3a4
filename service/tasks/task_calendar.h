// Calendar arithmetic of the schedules: local dates as day numbers (days since 1970-01-01, so
// that a step of n days is plain addition and never drifts across daylight-saving changes)
// and the conversions between a local date with a clock time and seconds since 1970.
#pragma once
#include <cstdint>

struct TaskCivil {
  int32_t nYear = 0, nMonth = 0, nDay = 0;  // month 1 to 12
};

int64_t taskcal_DayNumber(int32_t year, int32_t month, int32_t day);
TaskCivil taskcal_Civil(int64_t dayNumber);
int32_t taskcal_Weekday(int64_t dayNumber);  // 0 Sunday .. 6 Saturday
int32_t taskcal_DaysInMonth(int32_t year, int32_t month);

// Seconds of the local date `dayNumber` at hour:minute. A clock time that the day skips
// (the spring change) gives the first valid minute after it; one that occurs twice gives the
// earlier of the two. False when the system cannot convert it.
bool taskcal_LocalTime(int64_t dayNumber, int32_t hour, int32_t minute, int64_t* out);
// The local day number of t, and its hour and minute.
bool taskcal_LocalDay(int64_t t, int64_t* dayNumber, int32_t* hour = nullptr,
                      int32_t* minute = nullptr);
// A UTC calendar time moved to local: the local date and clock time of that instant.
bool taskcal_UtcToLocal(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                        TaskCivil* date, int32_t* localHour, int32_t* localMinute);
