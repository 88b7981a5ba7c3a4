// The pipe's kept transfer thread: one thread for every job, each job over before the next
// starts, and no job cut short by the end of the worker.
#include "libs/spipe/pipe_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace {

TEST(SpipeWorkerTest, JobsRunOneAfterAnotherOnOneKeptThread) {
  SpipeWorker w;
  std::set<std::thread::id> threads;
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    bool inJob = false;
    ASSERT_TRUE(w.Start([&] {
      inJob = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      threads.insert(std::this_thread::get_id());
      ++done;
    }));
    w.Wait();
    EXPECT_TRUE(inJob);
    EXPECT_EQ(done, i + 1) << "Wait returned before the job ended";
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SpipeWorkerTest, EndingTheWorkerWaitsForTheRunningJob) {
  std::atomic<bool> finished{false};
  {
    SpipeWorker w;
    ASSERT_TRUE(w.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
  SpipeWorker unused;  // never started: ends without a thread to join
}

}  // namespace
