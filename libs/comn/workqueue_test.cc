/*
 * Tests the queue through its public calls, using jobs that either block on a gate or bump a
 * counter. The gate holds workers busy at a known point, which makes parallel running and the
 * dropping of waiting jobs observable. Failures are checked as any negative status, not as a
 * particular code.
 */
#include "libs/comn/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Holds jobs until release. entered is atomic because the test polls it without mu, and it rises
// before the wait, so it counts jobs that have reached the gate. open stays true, so later waiters
// pass straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void wait() {
    ++entered;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    { std::lock_guard<std::mutex> l(mu); open = true; }
    cv.notify_all();
  }
};

struct Counts {
  std::atomic<int> ran{0};
  std::atomic<int> cancelled{0};
};

void count_run(void* c) { ++static_cast<Counts*>(c)->ran; }
void count_cancel(void* c) { ++static_cast<Counts*>(c)->cancelled; }
void gate_run(void* g) { static_cast<Gate*>(g)->wait(); }

}  // namespace

TEST(WorkQueue, RunsJobsOnSeveralThreads) {
  QVWQHANDLE q = nullptr;
  ASSERT_EQ(qvWQ_Create(&q), KST_OK);
  ASSERT_EQ(qvWQ_SetOption(q, QVWQ_OPT_THREADS, 3, 0), KST_OK);
  ASSERT_EQ(qvWQ_Start(q), KST_OK);
  EXPECT_LT(qvWQ_Start(q), 0);                              // already running
  EXPECT_LT(qvWQ_SetOption(q, QVWQ_OPT_THREADS, 2, 0), 0);  // too late

  // Three blocking jobs run at once only when there are three threads.
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qvWQ_Post(q, gate_run, nullptr, &gate), KST_OK);
  // Polls for at most 500 x 10 ms, about five seconds, so a queue with too few threads fails the
  // check below instead of hanging.
  for (int i = 0; i < 500 && gate.entered < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gate.entered.load(), 3);
  gate.release();

  Counts c;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(qvWQ_Post(q, count_run, count_cancel, &c), KST_OK);
  for (int i = 0; i < 500 && c.ran < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.ran.load(), 100);
  EXPECT_EQ(qvWQ_Release(q), KST_OK);
}

TEST(WorkQueue, StopCancelsWaitingJobsExactlyOnce) {
  QVWQHANDLE q = nullptr;
  ASSERT_EQ(qvWQ_Create(&q), KST_OK);
  ASSERT_EQ(qvWQ_Start(q), KST_OK);
  Gate gate;
  ASSERT_EQ(qvWQ_Post(q, gate_run, nullptr, &gate), KST_OK);
  while (gate.entered < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Counts c;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(qvWQ_Post(q, count_run, count_cancel, &c), KST_OK);
  // Stop blocks until the gated job returns, so another thread has to open the gate. The 50 ms
  // delay gives Stop time to take the ten waiting jobs first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
  });
  EXPECT_EQ(qvWQ_Stop(q), KST_OK);  // waits for the running job, drops the ten
  releaser.join();
  // Checks the sum, as the split depends on timing: if the gate opened before Stop took the jobs,
  // some would run, yet the total stays 10.
  EXPECT_EQ(c.ran + c.cancelled, 10);
  EXPECT_LT(qvWQ_Post(q, count_run, count_cancel, &c), 0);  // stopped: refused, nothing runs
  EXPECT_EQ(c.ran + c.cancelled, 10);
  EXPECT_EQ(qvWQ_Start(q), KST_OK);  // can start again
  EXPECT_EQ(qvWQ_Release(q), KST_OK);
}

TEST(WorkQueue, RejectsBadArguments) {
  EXPECT_LT(qvWQ_Create(nullptr), 0);
  QVWQHANDLE q = nullptr;
  ASSERT_EQ(qvWQ_Create(&q), KST_OK);
  EXPECT_LT(qvWQ_SetOption(q, 1, 3, 0), 0);
  EXPECT_LT(qvWQ_SetOption(q, QVWQ_OPT_THREADS, 0, 0), 0);
  EXPECT_LT(qvWQ_Post(q, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qvWQ_Release(q), KST_OK);
  EXPECT_EQ(qvWQ_Release(nullptr), KST_OK);
}
