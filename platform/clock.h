// Calendar conversions with the system's time zone. Times are 64-bit seconds since
// 1970-01-01 00:00 UTC. Both calls are safe from any thread.
#pragma once
#include <cstdint>
#include <ctime>

// Broken-down local time of t; false when the system cannot convert it.
bool pclock_ToLocal(int64_t t, std::tm* out);
// Broken-down UTC time of t; false when the system cannot convert it.
bool pclock_ToUtc(int64_t t, std::tm* out);
