// POSIX backend of platform/clock.h: the system clock with its test seam, and the re-entrant
// conversions.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "platform/clock.h"

namespace {
// Points at a counter owned by the test, which must outlive its use here; null selects the system
// clock.
std::atomic<const std::atomic<int64_t>*> g_pTestNow{nullptr};
}  // namespace

bool pclock_ToLocal(int64_t t, std::tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

bool pclock_ToUtc(int64_t t, std::tm* out) {
  time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}

int64_t pclock_Now() {
  if (const std::atomic<int64_t>* t = g_pTestNow.load()) return t->load();
  return static_cast<int64_t>(time(nullptr));
}

void pclock_SetNowSourceForTest(const std::atomic<int64_t>* source) { g_pTestNow = source; }

bool pclock_FromLocal(const std::tm& in, int64_t* out) {
  std::tm copy = in;
  // -1 is also a valid time, one second before the epoch, so only errno tells a failure apart.
  errno = 0;
  const time_t t = mktime(&copy);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

bool pclock_FromUtc(const std::tm& in, int64_t* out) {
  std::tm copy = in;
  const time_t t = timegm(&copy);
  // timegm returns -1 for 1969-12-31 23:59:59 too, hence the look at year 69 and day 31.
  if (t == static_cast<time_t>(-1) && (in.tm_year != 69 || in.tm_mday != 31)) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

// CLOCK_BOOTTIME also counts time spent suspended. 12 s and 345678901 ns give 12345; a failed call
// gives 0.
int64_t pclock_UptimeMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pclock_SetTimeZoneForTest(const char* zone) {
  if (zone && *zone) setenv("TZ", zone, 1);
  else unsetenv("TZ");
  // localtime_r need not reread TZ by itself, so the change is applied here, for the whole
  // process.
  tzset();
}

bool pclock_LocalOffset(int64_t t, int32_t* offsetSeconds) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return false;
  *offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return true;
}
