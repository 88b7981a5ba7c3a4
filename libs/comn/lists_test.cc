/*
 * Checks the order, removal and locking rules of the doubly and singly linked lists. Records carry
 * a number, and a walk turns the list into a string such as "024", so that one comparison covers
 * membership and order. The records belong to the tests, in vectors or on the stack, and must stay
 * at the same address while linked. Two tests use threads: one shows that the lock counts its
 * holds and keeps others out, the other that no node is lost when several threads insert and
 * remove.
 */
#include "libs/comn/lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The link has to be the first field, because the list treats a record's address as the address of
// its link.
struct Rec {
  qvLL2_Link link;
  int n;
};

struct SRec {
  qvLL_Link link;
  int n;
};

// Owns a doubly linked list and its records for one test.
struct List2 {
  qvSLL2 list = nullptr;
  std::vector<Rec> recs;
  // The vector gets its full size here and does not grow later; a reallocation would move linked
  // records and leave their neighbours pointing at old memory.
  explicit List2(int count) : recs(count) {
    EXPECT_EQ(qvSLL2_Create(&list), KST_OK);
    for (int i = 0; i < count; ++i) recs[i] = Rec{{nullptr, nullptr}, i};
  }
  ~List2() { qvSLL2_Release(list); }
  // Walks forward, then backward, checking that both directions agree.
  std::string Order() {
    std::string fwd, back;
    Rec* last = nullptr;
    for (void* n = qvSLL2_XGetHead(list, 1, 1); !qvLL2_XIsEnd(n); n = qvLL2_XGetNext(n)) {
      last = static_cast<Rec*>(n);
      fwd += std::to_string(last->n);
    }
    // Starts from the last node of the forward walk and prepends each number, so matching links
    // give the same string. For an empty list `last` is null and the loop does not run.
    for (void* n = last; !qvLL2_XIsEnd(n); n = qvLL2_XGetPrev(n))
      back.insert(0, std::to_string(static_cast<Rec*>(n)->n));
    // One release matches the one locking XGetHead. It comes after the backward walk because
    // XGetPrev needs the lock too, and it is due for an empty list as well.
    qvSLL2_LockRelease(list);
    EXPECT_EQ(fwd, back) << "forward and backward walks differ";
    return fwd;
  }
};

TEST(Lists2, InsertTailHeadAndBefore) {
  List2 l(5);
  EXPECT_TRUE(qvSLL2_IsEmpty(l.list));
  EXPECT_EQ(l.Order(), "");
  qvSLL2_XInsertTail(l.list, &l.recs[1]);
  qvSLL2_XInsertTail(l.list, &l.recs[3]);
  qvSLL2_XInsertHead(l.list, &l.recs[0]);
  // The list grows as 1, 13, 013, 0123 and, with the append below, 01234.
  qvLL2_XInsert(l.list, &l.recs[3], &l.recs[2]);  // before 3
  qvLL2_XInsert(l.list, nullptr, &l.recs[4]);     // before the end: appends
  EXPECT_FALSE(qvSLL2_IsEmpty(l.list));
  EXPECT_EQ(l.Order(), "01234");
}

TEST(Lists2, RemoveHeadMiddleTailAndDuringWalk) {
  List2 l(5);
  for (auto& r : l.recs) qvSLL2_XInsertTail(l.list, &r);
  // Remove the odd ones while walking.
  for (void* n = qvSLL2_XGetHead(l.list, 1, 1); !qvLL2_XIsEnd(n);) {
    // XRemove clears the links of `n`, so asking for the next node afterwards would end the walk
    // at the first odd record.
    void* next = qvLL2_XGetNext(n);
    if (static_cast<Rec*>(n)->n % 2) qvLL2_XRemove(n);
    n = next;
  }
  qvSLL2_LockRelease(l.list);
  EXPECT_EQ(l.Order(), "024");
  // XRemove knows only the node and takes no lock itself, so the caller does.
  qvSLL2_Lock(l.list);
  qvLL2_XRemove(&l.recs[4]);  // tail
  qvLL2_XRemove(&l.recs[4]);  // twice: no harm
  qvSLL2_LockRelease(l.list);
  EXPECT_EQ(l.Order(), "02");
  EXPECT_EQ(qvSLL2_XRemoveHead(l.list), &l.recs[0]);
  EXPECT_EQ(qvSLL2_XRemoveHead(l.list), &l.recs[2]);
  EXPECT_EQ(qvSLL2_XRemoveHead(l.list), nullptr);
  EXPECT_TRUE(qvSLL2_IsEmpty(l.list));
  // A removed record can go back in.
  qvSLL2_XInsertTail(l.list, &l.recs[2]);
  qvSLL2_XInsertTail(l.list, &l.recs[0]);
  EXPECT_EQ(l.Order(), "20");
}

TEST(Lists2, CreateRejectsNullAddress) {
  EXPECT_EQ(qvSLL2_Create(nullptr), KST_E_INVALID_ARG);
  EXPECT_EQ(qvSLL_Create(nullptr), KST_E_INVALID_ARG);
}

TEST(Lists2, LockIsReentrantOnOneThreadAndExcludesOthers) {
  List2 l(2);
  qvSLL2_XInsertTail(l.list, &l.recs[0]);
  // Hold the lock twice; X-calls still work on this thread.
  ASSERT_EQ(qvSLL2_XGetHead(l.list, 1, 1), &l.recs[0]);
  // A try on a lock this thread already owns succeeds and adds a second hold, so two releases are
  // due.
  ASSERT_EQ(qvSLL2_XGetHead(l.list, 1, 0), &l.recs[0]);
  qvSLL2_XInsertTail(l.list, &l.recs[1]);
  EXPECT_FALSE(qvSLL2_IsEmpty(l.list));

  std::atomic<bool> tryGotLock{true};
  std::atomic<bool> inserted{false};
  Rec other{{nullptr, nullptr}, 9};
  std::thread t([&] {
    // Not waiting: the other thread holds the lock, so none and no lock.
    tryGotLock = qvSLL2_XGetHead(l.list, 1, 0) != nullptr;
    qvSLL2_XInsertTail(l.list, &other);  // blocks until the owner releases
    inserted = true;
  });
  // Gives the other thread time to reach its blocked insert. A pause too short would only weaken
  // the check, not make it fail, since the insert cannot pass while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(inserted.load()) << "insert went through while another thread held the lock";
  qvSLL2_LockRelease(l.list);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(inserted.load()) << "one release freed a lock taken twice";
  qvSLL2_LockRelease(l.list);
  t.join();
  EXPECT_FALSE(tryGotLock.load());
  EXPECT_TRUE(inserted.load());
  // The thread was joined above, so its record 9 is in the list, behind 0 and 1.
  EXPECT_EQ(l.Order(), "019");
}

TEST(Lists2, ConcurrentInsertAndRemoveKeepEveryNode) {
  qvSLL2 list = nullptr;
  ASSERT_EQ(qvSLL2_Create(&list), KST_OK);
  constexpr int kPerThread = 2000;
  std::vector<Rec> recs(4 * kPerThread);
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      // Each of the two inserting threads owns its own half of the records, 0 to 3999 or 4000 to
      // 7999, so no record is inserted twice.
      for (int i = 0; i < 2 * kPerThread; ++i) qvSLL2_XInsertTail(list, &recs[t * 2 * kPerThread + i]);
    });
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      // Both removing threads may see 3999 and each take one more, ending at 4001. That is why the
      // test compares the sum of taken and left nodes with 8000 and not `taken` with a fixed
      // number.
      while (taken < 2 * kPerThread)
        if (qvSLL2_XRemoveHead(list)) ++taken;
    });
  for (auto& t : ts) t.join();
  int left = 0;
  for (void* n = qvSLL2_XGetHead(list, 1, 1); n; n = qvLL2_XGetNext(n)) ++left;
  qvSLL2_LockRelease(list);
  EXPECT_EQ(taken + left, 4 * kPerThread);
  qvSLL2_Release(list);
}

TEST(Lists1, HeadTailRemoveAndWalk) {
  qvSLL list = nullptr;
  ASSERT_EQ(qvSLL_Create(&list), KST_OK);
  SRec r[4] = {{{nullptr}, 0}, {{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}};
  auto order = [&] {
    std::string s;
    for (void* n = qvSLL_XGetHead(list, 1, 1); !qvLL_XIsEnd(n); n = qvLL_XGetNext(n))
      s += std::to_string(static_cast<SRec*>(n)->n);
    qvSLL_LockRelease(list);
    return s;
  };
  EXPECT_TRUE(qvSLL_IsEmpty(list));
  qvSLL_XInsertTail(list, &r[2]);
  qvSLL_XInsertHead(list, &r[1]);
  qvSLL_XInsertTail(list, &r[3]);
  // The four insertions give 2, 12, 123 and 0123, using both ends in turn.
  qvSLL_XInsertHead(list, &r[0]);
  EXPECT_EQ(order(), "0123");
  EXPECT_EQ(qvSLL_Count(list), 4u);
  EXPECT_EQ(qvSLL_XRemove(list, &r[3]), 1);  // the tail: a later append must follow 2
  // The node is no longer found by the walk from the head, so a second removal reports 0 and
  // changes nothing.
  EXPECT_EQ(qvSLL_XRemove(list, &r[3]), 0);
  qvSLL_XInsertTail(list, &r[3]);
  EXPECT_EQ(order(), "0123");
  EXPECT_EQ(qvSLL_XRemove(list, &r[1]), 1);
  EXPECT_EQ(order(), "023");
  EXPECT_EQ(qvSLL_XRemoveHead(list), &r[0]);
  EXPECT_EQ(qvSLL_XRemoveHead(list), &r[2]);
  EXPECT_EQ(qvSLL_XRemoveHead(list), &r[3]);
  EXPECT_EQ(qvSLL_XRemoveHead(list), nullptr);
  qvSLL_XInsertTail(list, &r[1]);  // the tail pointer was reset with the last removal
  EXPECT_EQ(order(), "1");
  qvSLL_Release(list);
}

}  // namespace
