// Tests of platform/thread.h.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

// A thread that runs until told to stop.
struct Gate {
  std::atomic<bool> bOpen{false};
  // Raised after the gate has opened, so 1 shows that the function got past its wait once.
  std::atomic<int> nRuns{0};
};

void wait_for_gate(void* ctx) {
  auto* g = static_cast<Gate*>(ctx);
  while (!g->bOpen.load()) pthr_SleepMs(1);
  g->nRuns.fetch_add(1);
}

TEST(Thread, JoinTimesOutThenJoinsLater) {
  Gate gate;
  PThread t;
  ASSERT_EQ(pthr_Start(&wait_for_gate, &gate, &t), KST_OK);
  // The gate is shut, so the thread cannot have ended: 30 ms run out, and 0 asks without waiting.
  // Neither time-out takes the thread from t.
  EXPECT_EQ(pthr_Join(t, 30), KST_E_TIMEOUT);
  EXPECT_EQ(pthr_Join(t, 0), KST_E_TIMEOUT);
  EXPECT_TRUE(pthr_IsRunning(t));
  gate.bOpen = true;
  EXPECT_EQ(pthr_Join(t, PTHR_INFINITE), KST_OK);
  EXPECT_EQ(gate.nRuns.load(), 1);
  EXPECT_FALSE(pthr_IsRunning(t));
  EXPECT_EQ(pthr_Join(t, 0), KST_E_INVALID_ARG);  // already joined
}

TEST(Thread, RunsAFunctionWithItsOwnId) {
  std::atomic<uint32_t> seen{0};
  PThread t;
  ASSERT_EQ(pthr_Start([&] { seen = pthr_CurrentId(); }, &t), KST_OK);
  // Read before the join, which empties t; pthr_Id would give 0 afterwards.
  uint32_t id = pthr_Id(t);
  ASSERT_EQ(pthr_Join(t, 10000), KST_OK);
  EXPECT_NE(seen.load(), 0u);
  EXPECT_EQ(seen.load(), id);
  EXPECT_NE(seen.load(), pthr_CurrentId());
}

TEST(Thread, EscapingExceptionEndsOnlyTheThread) {
  PThread t;
  ASSERT_EQ(pthr_Start([] { throw std::runtime_error("boom"); }, &t), KST_OK);
  EXPECT_EQ(pthr_Join(t, 10000), KST_OK);
}

TEST(Thread, OwnerDestroyedWhileRunningLetsTheThreadFinish) {
  static Gate gate;  // outlives the thread, as the documented rule asks
  {
    PThread t;
    ASSERT_EQ(pthr_Start(&wait_for_gate, &gate, &t), KST_OK);
  }  // no crash, no terminate
  gate.bOpen = true;
  // No owner is left to join, so the count is polled: 1000 sleeps of 5 ms, about 5 s.
  for (int k = 0; k < 1000 && gate.nRuns.load() == 0; ++k) pthr_SleepMs(5);
  EXPECT_EQ(gate.nRuns.load(), 1);
}

TEST(Thread, ThreadCannotJoinItself) {
  PThread t;
  std::atomic<KstStatus> self{KST_OK};
  // Holds the function back until pthr_Start has returned, so that it does not use t while t is
  // still being filled.
  std::atomic<bool> go{false};
  ASSERT_EQ(pthr_Start([&] {
    while (!go.load()) pthr_SleepMs(1);
    self.store(pthr_Join(t, 0));
  }, &t), KST_OK);
  go = true;
  // Waits without a join until the function has returned, so self is written before it is read.
  for (int k = 0; k < 1000 && pthr_IsRunning(t); ++k) pthr_SleepMs(5);
  EXPECT_EQ(self.load(), KST_E_INVALID_ARG);
  EXPECT_EQ(pthr_Join(t, 10000), KST_OK);
}

TEST(Thread, NoFunctionOrNoThread) {
  PThread t;
  // Both overloads refuse an empty function and t stays without a thread, which the last two
  // checks rely on.
  EXPECT_EQ(pthr_Start(std::function<void()>(), &t), KST_E_INVALID_ARG);
  EXPECT_EQ(pthr_Start(nullptr, nullptr, &t), KST_E_INVALID_ARG);
  EXPECT_EQ(pthr_Join(t, 0), KST_E_INVALID_ARG);
  EXPECT_EQ(pthr_Id(t), 0u);
}

}  // namespace
