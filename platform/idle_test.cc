#include "platform/idle.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Where the system can be asked, the stamp is a calendar time in seconds that never goes back.
TEST(Idle, StampIsACalendarTimeThatNeverGoesBack) {
  int64_t first = 0, second = 0;
  if (!pidle_InputStamp(&first)) GTEST_SKIP() << "no terminal or session to ask";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GT(first, 946684800) << "before 2000: not seconds since 1970";
  EXPECT_LE(first, now + 1);
  ASSERT_TRUE(pidle_InputStamp(&second));
  EXPECT_GE(second, first);
}

}  // namespace
