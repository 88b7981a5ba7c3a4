// The calendar clock and its conversions with the system's time zone. Times are 64-bit seconds
// since 1970-01-01 00:00 UTC. Every call is safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

// The time now. Every module of the agent reads the calendar time here, so a test that sets
// the clock sets it for the core, the exchange and the property stamps at once.
int64_t pclock_Now();
// Test seam: while `source` is set, pclock_Now gives its value (the test moves the time by
// storing into it); null returns to the system clock. The test keeps `source` alive meanwhile.
void pclock_SetNowSourceForTest(const std::atomic<int64_t>* source);

// Broken-down local time of t; false when the system cannot convert it.
bool pclock_ToLocal(int64_t t, std::tm* out);
// Broken-down UTC time of t; false when the system cannot convert it.
bool pclock_ToUtc(int64_t t, std::tm* out);

// Seconds of the local calendar time `in` (tm_isdst as given: -1 lets the system decide, 0
// standard time, 1 daylight-saving time); false when the system cannot convert it. `in` is
// not changed.
bool pclock_FromLocal(const std::tm& in, int64_t* out);
// Seconds of the UTC calendar time `in`; false when it cannot be converted.
bool pclock_FromUtc(const std::tm& in, int64_t* out);
// Seconds that local time is ahead of UTC at the instant t (daylight saving included); false
// when the system cannot convert t.
bool pclock_LocalOffset(int64_t t, int32_t* offsetSeconds);
// Milliseconds since the system started (monotonic, suspend included).
int64_t pclock_UptimeMs();
// Test seam: the local time zone of this process (a zone name such as "Europe/Berlin"; empty
// returns to the system's zone).
void pclock_SetTimeZoneForTest(const char* zone);
