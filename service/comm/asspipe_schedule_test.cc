/*
 * Checks the retry and contact timing with fixed numbers. The fixture supplies a clock (now), a
 * rand() result (randValue) and the schedule values, which the tests set before a call and read
 * back afterwards as exact times. Since the clock moves when a test changes it, a contact or retry
 * can be placed one second before or exactly on its due time. The delay tests share the helper
 * DelayAt; the others call the schedule functions directly.
 */
#include "service/comm/asspipe_schedule.h"

#include <ctime>

#include "service/comm/comm_test_env.h"
#include "service/testsupport/test_env.h"

namespace {

class ScheduleTest : public CommTestEnv {
 protected:
  // Also checks that the next retry time moved by exactly the returned delay: the delay is added
  // to the old retry time, not to now. The retry time therefore accumulates over repeated calls.
  int64_t DelayAt(int32_t interval, int32_t count, int rnd) {
    nCommInterval = interval;
    nRetryCount = count;
    randValue = rnd;
    const int64_t before = comm_State().tNextRetry.load();
    const int64_t d = asspipe_NextRetryDelay();
    EXPECT_EQ(comm_State().tNextRetry.load() - before, d);
    return d;
  }
};

TEST_F(ScheduleTest, RetryDelayBounds) {
  struct Case {
    int32_t interval, count;
    int64_t lo, hi;
  };
  // The gap between lo and hi at counts 1 and 2 is the whole part of (6/5)^(n + 20): 646 - 600 =
  // 46 from 1.2^21 and 955 - 900 = 55 from 1.2^22. With interval 0 and count 0 just that part is
  // left, 38 from 1.2^20.
  const Case cases[] = {
      {3600, 0, 0, 938}, {3600, 1, 600, 646}, {3600, 2, 900, 955},
      {600, 0, 0, 338},  {600, 1, 200, 246},  {0, 0, 0, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " s, retry " << c.count);
    EXPECT_EQ(DelayAt(c.interval, c.count, 0), c.lo);
    EXPECT_EQ(DelayAt(c.interval, c.count, COMM_RAND_MAX), c.hi);
    const int64_t mid = DelayAt(c.interval, c.count, COMM_RAND_MAX / 2);
    EXPECT_GE(mid, c.lo);
    EXPECT_LE(mid, c.hi);
  }
}

TEST_F(ScheduleTest, RetryDelayIsCappedAndNeverStops) {
  // Without the cap, (6/5)^(n + 20) passes 2^31 seconds near n = 98 and a cut to 32 bits would
  // give negative or wrapped delays.
  EXPECT_EQ(DelayAt(3600, 150, COMM_RAND_MAX), ASSPIPE_MAX_RETRY_DELAY);
  // 1.2^5020 is about 10^397, more than a double can hold, and the result must still be the cap.
  // The random value is 0 here, so the cap is reached without any help from the random part.
  EXPECT_EQ(DelayAt(3600, 5000, 0), ASSPIPE_MAX_RETRY_DELAY);
  comm_State().tNextRetry = now.load();
  int64_t last = comm_State().tNextRetry.load();
  // The retry time is never reset inside the loop, so it has to grow strictly with each count,
  // also after the delay has reached its cap.
  for (int32_t n = 1; n < 400; ++n) {
    const int64_t d = DelayAt(3600, n, COMM_RAND_MAX);
    ASSERT_GT(d, 0) << n;
    ASSERT_LE(d, ASSPIPE_MAX_RETRY_DELAY) << n;
    ASSERT_GT(comm_State().tNextRetry.load(), last) << n;
    last = comm_State().tNextRetry.load();
  }
}

TEST_F(ScheduleTest, FirstRetryUsesCountZeroTwice) {
  nCommInterval = 3600;
  randValue = COMM_RAND_MAX;
  bRetryArmed = 1;
  nRetryCount = 4;
  asspipe_ResetRetries();  // a communication starts
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_EQ(nRetryCount.load(), 0);
  EXPECT_EQ(comm_State().tNextRetry.load(), now + 938);

  // 937 of the 938 seconds have passed. A check that comes too early must leave the retry time
  // alone; if it added a delay, frequent checks would push the retry away for ever.
  now += 937;
  EXPECT_EQ(asspipe_IsRetryDue(), 0);
  EXPECT_EQ(comm_State().tNextRetry.load(), now + 1);
  now += 1;
  EXPECT_EQ(asspipe_IsRetryDue(), 1);
  EXPECT_EQ(comm_State().tNextRetry.load(), now + 938);  // the count is raised only by the caller
  nRetryCount = 1;
  // With the count now 1, the added delay is the upper bound for that count, 646, instead of 938.
  now += 938;
  EXPECT_EQ(asspipe_IsRetryDue(), 1);
  EXPECT_EQ(comm_State().tNextRetry.load(), now + 646);
}

TEST_F(ScheduleTest, GuidFirstGroup) {
  // Parsing stops at the first character that is no hexadecimal digit or after eight digits, so
  // the ninth digit of {FFFFFFFF9} is ignored. A group without digits, as in {-12}, gives the
  // default.
  const std::pair<std::wstring, uint32_t> cases[] = {
      {L"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", 0x3F2504E0u},
      {L"{ab-cd}", 0xABu},
      {L"{FFFFFFFF9}", 0xFFFFFFFFu},
      {L"", ASSPIPE_DEFAULT_GUID_GROUP},
      {L"{", ASSPIPE_DEFAULT_GUID_GROUP},
      {L"{-12}", ASSPIPE_DEFAULT_GUID_GROUP},
  };
  for (const auto& [g, want] : cases) EXPECT_EQ(asspipe_GuidFirstGroup(g), want) << text_WideToUtf8(g);
}

TEST_F(ScheduleTest, TaskBringsAFarContactForwardAndTheScheduleReturns) {
  const int64_t t = now;
  nCommInterval = 3600;
  tNextComm = t + 3600;
  ASSERT_TRUE(asspipe_BringForwardAfterTask());
  EXPECT_EQ(tNextComm.load(), t + 300);
  EXPECT_EQ(comm_State().tCommReplaced.load(), t + 3600);
  EXPECT_EQ(bCommBroughtForward.load(), 1);
  // A second task finds the contact near and leaves it.
  EXPECT_FALSE(asspipe_BringForwardAfterTask());
  EXPECT_EQ(tNextComm.load(), t + 300);

  // 3300 s are left until the replaced time, more than half of 3600, so the old rhythm is taken up
  // again.
  now = t + 300;  // that exchange ends: the replaced time is still more than half away
  asspipe_SetNextRegularContact();
  EXPECT_EQ(tNextComm.load(), t + 3600);
  EXPECT_EQ(bCommBroughtForward.load(), 0);
}

TEST_F(ScheduleTest, ReplacedTimeCloseByIsSkippedByOneInterval) {
  const int64_t t = now;
  nCommInterval = 3600;
  tNextComm = t + 1000;
  asspipe_BringCommForward(t + 100);
  now = t + 100;
  asspipe_SetNextRegularContact();  // 900 s left < half an interval
  EXPECT_EQ(tNextComm.load(), t + 1000 + 3600);
}

TEST_F(ScheduleTest, PingWithZeroRangeContactsNow) {
  const int64_t t = now;
  nCommInterval = 600;
  // The new time is t + 0 and the replaced time t - 10 is not after it, so t + 590 is kept.
  tNextComm = t - 10;  // already due: the replaced time moves one interval on
  randValue = COMM_RAND_MAX;
  EXPECT_EQ(asspipe_BringForwardForPing(0), 0);
  EXPECT_EQ(tNextComm.load(), t);
  EXPECT_EQ(comm_State().tCommReplaced.load(), t - 10 + 600);
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0], static_cast<uint32_t>(t / 2 + 0x3F2504E0u / 2));

  // The largest random value gives the whole range: 32767 * 120 / 32767 = 120. The contact moves
  // from t to t + 120, so a ping sets the time even when that is later than the present one.
  EXPECT_EQ(asspipe_BringForwardForPing(120), 120);
  EXPECT_EQ(tNextComm.load(), t + 120);
}

TEST_F(ScheduleTest, NextRegularContact) {
  const int64_t t = now;
  nCommInterval = 3600;
  asspipe_SetNextRegularContact();
  EXPECT_EQ(tNextComm.load(), t + 3600);

  bIntervalChanged = 1;
  randValue = COMM_RAND_MAX / 2;
  asspipe_SetNextRegularContact();
  EXPECT_EQ(tNextComm.load(), t + 1799);  // 16383 * 3600 / 32767, cut
  EXPECT_EQ(bIntervalChanged.load(), 0);
  // One seeding in total over both calls above.
  EXPECT_EQ(seeds.size(), 1u);

  nCommInterval = 0;  // no periodic contact: after an exchange the next one is "now"
  asspipe_SetNextRegularContact();
  EXPECT_EQ(tNextComm.load(), t);
}

TEST_F(ScheduleTest, TimeText) {
  const char* old = std::getenv("TZ");
  // Copied before the variable is changed, because setting TZ may invalidate the text getenv
  // returned. A TZ that was not set is removed again at the end, not left as an empty one.
  std::string saved = old ? old : "";
  test_SetEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(asspipe_FormatTimeText(0), L"00:00:00 1970\n");
  EXPECT_EQ(asspipe_FormatTimeText(1'700'000'000), L"22:13:20 2023\n");
  EXPECT_EQ(asspipe_FormatTimeText(4'102'444'799), L"23:59:59 2099\n");  // past 2038
  if (old) test_SetEnv("TZ", saved.c_str()); else test_UnsetEnv("TZ");
  tzset();
}

}  // namespace
