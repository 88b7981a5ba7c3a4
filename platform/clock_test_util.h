// A test's own calendar clock: while one exists, pclock_Now gives its time, which the test
// moves by storing into `now`. One at a time; the system clock returns when it goes.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

struct TestClock {
  std::atomic<int64_t> now;
  explicit TestClock(int64_t t) : now(t) { pclock_SetNowSourceForTest(&now); }
  ~TestClock() { pclock_SetNowSourceForTest(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
};
