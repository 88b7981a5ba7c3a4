// Tests of platform/sync.h that hold on every backend: events, semaphores, mutexes, waits.
#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime_dir.h"
#include "platform/sync_test_util.h"

namespace {

using namespace std::chrono_literals;

// Each set is sent only after the previous wake-up has been counted, because two sets in a row can
// merge into one. The waiters give up after 5 s, so a lost set shows as a final count below 3
// instead of a hang.
TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  SyncHandle ev = make_event(false, false);
  std::atomic<int> woken{0};
  auto ts = start_waiters(ev.get(), 3, &woken);
  std::this_thread::sleep_for(50ms);  // let them block
  ASSERT_EQ(sync_SetEvent(ev.get()), KST_OK);
  wait_until_count(woken, 1);
  std::this_thread::sleep_for(100ms);  // a second wake-up would show by now
  EXPECT_EQ(woken.load(), 1);
  // Setting an event that is already set changes nothing, so one set per wake-up.
  ASSERT_EQ(sync_SetEvent(ev.get()), KST_OK);
  wait_until_count(woken, 2);
  // No count is polled after this last set: the joins below return once every waiter has finished,
  // and only then is the total read.
  ASSERT_EQ(sync_SetEvent(ev.get()), KST_OK);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(sync_Wait(ev.get(), 0), SYNC_WAIT_TIMEOUT);  // each set was consumed
}

// The outcome does not depend on the sleep: a waiter that arrives after the set still finds the
// event set. The pause only makes it likely that the waiters are blocked, so that one set has to
// wake them all.
TEST_F(SyncTest, ManualResetEventReleasesAllAndStaysSet) {
  SyncHandle ev = make_event(true, false);
  std::atomic<int> woken{0};
  auto ts = start_waiters(ev.get(), 3, &woken);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sync_SetEvent(ev.get()), KST_OK);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(sync_Wait(ev.get(), 0), SYNC_WAIT_OBJECT_0);
  ASSERT_EQ(sync_ResetEvent(ev.get()), KST_OK);
  EXPECT_EQ(sync_Wait(ev.get(), 0), SYNC_WAIT_TIMEOUT);
}

// The count starts at 1 of 3. Adding 3 would make 4, so the whole release is refused; adding 2
// makes 3 and reports 1 as the earlier count. The semaphore is then full, and exactly three waits
// drain it.
TEST_F(SyncTest, SemaphoreMaximumRefusesAndKeepsCount) {
  SyncHandle sem;
  ASSERT_EQ(sync_CreateSemaphore(1, 3, &sem), KST_OK);
  uint32_t prev = 99;
  EXPECT_EQ(sync_ReleaseSemaphore(sem.get(), 3, &prev), KST_E_TOO_MANY_POSTS);
  EXPECT_EQ(prev, 99u);  // untouched on failure
  EXPECT_EQ(sync_ReleaseSemaphore(sem.get(), 2, &prev), KST_OK);
  EXPECT_EQ(prev, 1u);
  EXPECT_EQ(sync_ReleaseSemaphore(sem.get(), 1), KST_E_TOO_MANY_POSTS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_OBJECT_0) << i;
  EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_TIMEOUT);

  // The first pair breaks nMax >= 1, the second nInitial <= nMax.
  struct { uint32_t init, max; } bad[] = {{0, 0}, {3, 2}};
  for (auto b : bad) {
    SyncHandle h;
    EXPECT_EQ(sync_CreateSemaphore(b.init, b.max, &h), KST_E_INVALID_ARG) << b.init << "/" << b.max;
    EXPECT_FALSE(h);
  }
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerOnly) {
  SyncHandle mx;
  ASSERT_EQ(sync_CreateMutex(true, &mx), KST_OK);
  // Probes from a new thread, since a wait on the owning thread would merely recurse and succeed.
  // A successful probe releases the mutex again, leaving it as it was found. The join makes the
  // plain variable r readable here.
  auto other_can_take = [&] {
    uint32_t r = 0;
    std::thread t([&] {
      r = sync_Wait(mx.get(), 50);
      if (r == SYNC_WAIT_OBJECT_0) {
        EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK);
      }
    });
    t.join();
    return r == SYNC_WAIT_OBJECT_0;
  };
  EXPECT_EQ(sync_Wait(mx.get(), 0), SYNC_WAIT_OBJECT_0);  // count 2
  EXPECT_FALSE(other_can_take());
  // A refused release must leave the count alone: the owner still needs exactly two releases after
  // this one.
  std::thread([&] { EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_E_NOT_OWNER); }).join();
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK);
  EXPECT_FALSE(other_can_take());  // still held once
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_OK);
  EXPECT_TRUE(other_can_take());
  EXPECT_EQ(sync_ReleaseMutex(mx.get()), KST_E_NOT_OWNER);
}

TEST_F(SyncTest, WaitAnyTakesOnlyTheLowestAvailable) {
  SyncHandle clear = make_event(false, false);
  SyncHandle sem;
  ASSERT_EQ(sync_CreateSemaphore(1, 5, &sem), KST_OK);
  SyncHandle set = make_event(false, true);
  SyncObject* objs[] = {clear.get(), sem.get(), set.get()};
  // The semaphore at index 1 and the event at index 2 are both available. The first call takes the
  // semaphore's only count, the second clears the event, and the third finds nothing.
  EXPECT_EQ(sync_WaitAny(objs, 0), SYNC_WAIT_OBJECT_0 + 1);
  EXPECT_EQ(sync_WaitAny(objs, 0), SYNC_WAIT_OBJECT_0 + 2);  // the event was left set
  EXPECT_EQ(sync_WaitAny(objs, 0), SYNC_WAIT_TIMEOUT);

  // Woken by a set from another thread, with the index of that object.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sync_SetEvent(clear.get()), KST_OK);
  });
  // All three objects are spent by now, so only the thread's set can end this unlimited wait.
  EXPECT_EQ(sync_WaitAny(objs, SYNC_INFINITE), SYNC_WAIT_OBJECT_0);
  t.join();

  SyncObject* with_null[] = {clear.get(), nullptr};
  EXPECT_EQ(sync_WaitAny(with_null, 0), SYNC_WAIT_FAILED);
  EXPECT_EQ(sync_WaitAny(std::span<SyncObject* const>(), 0), SYNC_WAIT_FAILED);
  EXPECT_EQ(sync_Wait(nullptr, 0), SYNC_WAIT_FAILED);
}

// A wait on other objects sleeps through signals it has no part in.
TEST_F(SyncTest, SignallingAnObjectWakesOnlyItsOwnWaiters) {
  SyncHandle mine = make_event(false, false), other = make_event(false, false);
  SyncHandle otherSem;
  // The maximum of 1000 leaves room for the 200 releases below, which nobody consumes.
  ASSERT_EQ(sync_CreateSemaphore(0, 1000, &otherSem), KST_OK);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = sync_Wait(mine.get(), 10000) == SYNC_WAIT_OBJECT_0; });
  std::this_thread::sleep_for(30ms);
  // Read after the pause, when the waiter should be asleep. The counter covers the whole process,
  // so only its growth during the loop matters.
  const uint64_t before = sync_EmptyWakeups();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(sync_SetEvent(other.get()), KST_OK);
    ASSERT_EQ(sync_ResetEvent(other.get()), KST_OK);
    ASSERT_EQ(sync_ReleaseSemaphore(otherSem.get()), KST_OK);
  }
  // A few wake-ups are tolerated because a condition variable may wake spuriously.
  EXPECT_LT(sync_EmptyWakeups() - before, 5u) << "the waiter was woken by others' signals";
  ASSERT_EQ(sync_SetEvent(mine.get()), KST_OK);
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(SyncTest, TimeOutsAreHonoured) {
  SyncHandle ev = make_event(true, false);
  SyncHandle named;
  ASSERT_EQ(sync_CreateNamedEvent("TimeoutEvent", true, false, &named), KST_OK);
  SyncHandle nsem;
  ASSERT_EQ(sync_CreateNamedSemaphore("TimeoutSem", 0, 1, &nsem), KST_OK);
  // Covers each object alone and then a mixed list. The 80 ms limit spans several 15 ms poll
  // slices, so a wait that took the end of a slice for its time-out would return too early.
  std::vector<std::vector<SyncObject*>> lists = {
      {ev.get()}, {named.get()}, {nsem.get()}, {ev.get(), named.get(), nsem.get()}};
  for (const auto& l : lists) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sync_WaitAny(l, 80), SYNC_WAIT_TIMEOUT) << l.size();
    // Only the lower bound is checked, since a busy machine may return late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms) << l.size();
  }
}

TEST_F(SyncTest, InvalidNamesAreRefused) {
  // The last name is made of plain letters, so only its length can get it refused.
  for (std::string name : {std::string(), std::string("a/b"), std::string(".hidden"),
                           std::string(201, 'x')}) {
    SyncHandle h;
    EXPECT_EQ(sync_CreateNamedMutex(name, false, &h), KST_E_INVALID_ARG) << name;
    EXPECT_EQ(sync_CreateNamedSemaphore(name, 0, 1, &h), KST_E_INVALID_ARG) << name;
    EXPECT_EQ(sync_CreateNamedEvent(name, false, false, &h), KST_E_INVALID_ARG) << name;
  }
}

// The count is 1 after the owned creation through h1 and 2 after the wait through h2. Releasing
// once through each handle brings it to 0, so the last release finds no owner.
TEST_F(SyncTest, NamedMutexHandlesInOneProcessShareOwnerAndCount) {
  SyncHandle h1, h2;
  ASSERT_EQ(sync_CreateNamedMutex("KSTAgent32Mutex", true, &h1), KST_OK);
  bool existed = false;
  ASSERT_EQ(sync_CreateNamedMutex("KSTAgent32Mutex", false, &h2, &existed), KST_OK);
  EXPECT_TRUE(existed);
  EXPECT_EQ(sync_Wait(h2.get(), 0), SYNC_WAIT_OBJECT_0);  // recursion through the other handle
  // Goes through h1 on another thread, which shows that ownership belongs to the thread and not to
  // the handle.
  auto other_takes = [&] {
    uint32_t r = 0;
    std::thread t([&] {
      r = sync_Wait(h1.get(), 50);
      if (r == SYNC_WAIT_OBJECT_0) {
        EXPECT_EQ(sync_ReleaseMutex(h1.get()), KST_OK);
      }
    });
    t.join();
    return r == SYNC_WAIT_OBJECT_0;
  };
  EXPECT_FALSE(other_takes());
  EXPECT_EQ(sync_ReleaseMutex(h1.get()), KST_OK);
  EXPECT_FALSE(other_takes());
  EXPECT_EQ(sync_ReleaseMutex(h2.get()), KST_OK);
  EXPECT_TRUE(other_takes());
  EXPECT_EQ(sync_ReleaseMutex(h2.get()), KST_E_NOT_OWNER);
}

}  // namespace
