// POSIX backend of platform/clock.h: the re-entrant conversions.
#include <time.h>

#include "platform/clock.h"

bool pclock_ToLocal(int64_t t, std::tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

bool pclock_ToUtc(int64_t t, std::tm* out) {
  time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}
