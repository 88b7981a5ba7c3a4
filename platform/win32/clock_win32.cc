// Windows backend of platform/clock.h: the C run-time's conversions (64-bit time_t) with the
// test seam, and the tick count since start-up.
#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include "platform/clock.h"

namespace {
std::atomic<const std::atomic<int64_t>*> g_pTestNow{nullptr};
}  // namespace

bool pclock_ToLocal(int64_t t, std::tm* out) {
  __time64_t tt = t;
  return _localtime64_s(out, &tt) == 0;
}

bool pclock_ToUtc(int64_t t, std::tm* out) {
  __time64_t tt = t;
  return _gmtime64_s(out, &tt) == 0;
}

int64_t pclock_Now() {
  if (const std::atomic<int64_t>* t = g_pTestNow.load()) return t->load();
  return static_cast<int64_t>(_time64(nullptr));
}

void pclock_SetNowSourceForTest(const std::atomic<int64_t>* source) { g_pTestNow = source; }

bool pclock_FromLocal(const std::tm& in, int64_t* out) {
  std::tm copy = in;
  const __time64_t t = _mktime64(&copy);
  if (t == -1) return false;
  *out = t;
  return true;
}

bool pclock_FromUtc(const std::tm& in, int64_t* out) {
  std::tm copy = in;
  const __time64_t t = _mkgmtime64(&copy);
  if (t == -1 && (in.tm_year != 69 || in.tm_mday != 31)) return false;
  *out = t;
  return true;
}

int64_t pclock_UptimeMs() { return static_cast<int64_t>(::GetTickCount64()); }

void pclock_SetTimeZoneForTest(const char* zone) {
  // The run-time reads TZ in its own form ("CET-1CEST"); zone names stay the system's matter.
  _putenv_s("TZ", zone ? zone : "");
  _tzset();
}

bool pclock_LocalOffset(int64_t t, int32_t* offsetSeconds) {
  std::tm local{};
  if (!pclock_ToLocal(t, &local)) return false;
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return false;
  *offsetSeconds = static_cast<int32_t>(asUtc - t);
  return true;
}
