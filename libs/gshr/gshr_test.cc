/*
 * Drives the message channel end to end: the fixture opens a service on a fresh runtime directory,
 * and the tests send to it, read from it as the UI, and use raw connections where a peer has to
 * misbehave. The UI connection outlives a single test because it is process-wide, so teardown
 * disconnects it before the service closes. Effects that show up on the service's side with a
 * delay are polled with a bound instead of being expected at once. The GshrWire and GshrReboot
 * tests call the rule and conversion functions directly and need no service.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>


#include "common/env_test_util.h"
#include "common/text.h"
#include "libs/gshr/gshr_reboot.h"
#include "libs/gshr/gshr_wire.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint_channel.h"
#include "platform/process.h"

namespace {

class GshrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test runs that share the temp directory from meeting in
    // one runtime directory.
    dir_ = (std::filesystem::temp_directory_path() /
            ("gshr_test_" + std::to_string(rd()) + std::to_string(rd()))).string();
    std::filesystem::create_directories(dir_);
    // Must come before the open, so that the service and the clients that connect later resolve
    // the same per-test directory.
    test_SetEnv("KST_RUNTIME_DIR", dir_.c_str());
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_EQ(gshr_ServiceOpen(), KST_OK);
  }
  void TearDown() override {
    // Drops the process-wide connection and its unread messages; otherwise the next test would
    // start with this one's lines.
    AgentUIDisconnect();
    gshr_ServiceClose();
    std::filesystem::remove_all(dir_);
  }

  // Waits until the UI has n messages' worth of text lines, collecting them.
  static std::vector<std::wstring> TakeLines(size_t n) {
    std::vector<std::wstring> lines;
    // At most 200 waits of 50 ms, about 10 seconds. The result can be shorter than n on a timeout,
    // or longer because the inner loop drains whatever is there, so callers check the size.
    for (int tries = 0; lines.size() < n && tries < 200; ++tries) {
      // Also connects the UI if it is not connected, which is how a late UI gets its backlog. The
      // result is ignored because the read below finds out for itself.
      AgentUIWaitMessage(50);
      uint32_t number = 99;
      wchar_t buf[2000];
      uint32_t size = 2000;
      int more = 0;
      while (AgentUIGetMessage(&number, buf, &size, &more)) {
        // Only number 0 carries a text line; other messages are taken and discarded. Building from
        // buf stops at the first terminator, so a line sent with its terminator compares equal to
        // the plain text.
        if (number == 0) lines.emplace_back(buf);
        // The call overwrites size with the length it delivered, so without this reset a short
        // line would cut the next one.
        size = 2000;
        if (!more) break;
      }
    }
    return lines;
  }

  std::string dir_;
};

TEST_F(GshrTest, MessagesToTheServiceAreTakenOnceInOrderWithTheMoreFlag) {
  std::string big(GSHR_MAX_DATA, 'x');
  // Null data is valid as long as the size is 0.
  ASSERT_EQ(SendMessageToAgentService(7, nullptr, 0), 1);
  // Size 9 is the eight characters plus the terminator, and the service must hand back all nine
  // bytes.
  ASSERT_EQ(SendMessageToAgentService(11, "PROD0001", 9), 1);
  ASSERT_EQ(SendMessageToAgentService(5, big.data(), GSHR_MAX_DATA), 1);
  // One byte over the limit is refused by the sender before it connects, so nothing extra reaches
  // the queue.
  EXPECT_EQ(SendMessageToAgentService(5, big.data(), GSHR_MAX_DATA + 1), 0);

  struct Want {
    uint32_t number;
    std::string data;
    int more;
  } wants[] = {{7, "", 1}, {11, std::string("PROD0001", 9), 1}, {5, big, 0}};
  for (const auto& w : wants) {
    uint32_t number = 0, size = GSHR_MAX_DATA;
    std::string buf(GSHR_MAX_DATA, '\0');
    int more = -1;
    ASSERT_EQ(AgentServiceGetMessage(&number, buf.data(), &size, &more), 1);
    EXPECT_EQ(number, w.number);
    EXPECT_EQ(buf.substr(0, size), w.data);
    EXPECT_EQ(more, w.more);
  }
  uint32_t number = 0, size = 10;
  char buf[10];
  // Starts at -1 so that the check for 0 proves the call writes the flag even when it has no
  // message to give.
  int more = -1;
  EXPECT_EQ(AgentServiceGetMessage(&number, buf, &size, &more), 0);
  EXPECT_EQ(more, 0);
}

TEST_F(GshrTest, MessagesCarryTheSendersAccountAndConnectedUisAreCounted) {
  EXPECT_EQ(gshr_ServiceCountUis(), 0u);
  // A connection that only delivers a message must not count as a UI; the later count of exactly 1
  // relies on that.
  ASSERT_EQ(SendMessageToAgentService(13, "1 1", 3), 1);
  uint32_t number = 0, size = 10, uid = 12345;
  char buf[10];
  int more = 0;
  ASSERT_EQ(AgentServiceGetMessageFrom(&number, buf, &size, &more, &uid), 1);
  EXPECT_EQ(number, 13u);
  EXPECT_EQ(uid, pchan_CurrentUid());
  // Only root can switch to another account, so this part is passed over in an ordinary run.
  if (pproc_IsRoot()) {
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));  // let "nobody" reach the socket
    // The code run as 65534 reports through its result, 0 for success. Number 13 is not one of the
    // privileged numbers, so this account may send it.
    ASSERT_EQ(pproc_RunAsAccount(65534, 65534, [] { return SendMessageToAgentService(13, "1 0", 3) == 1 ? 0 : 1; }), 0);
    // The previous read left 3 in size; the room has to be restored before the next one.
    size = 10;
    ASSERT_EQ(AgentServiceGetMessageFrom(&number, buf, &size, &more, &uid), 1);
    EXPECT_EQ(uid, 65534u);
  }
  ASSERT_EQ(AgentUIIsConnected(), 1);
  // The count is polled for about a second rather than tied to the moment the connect call
  // returns.
  for (int i = 0; i < 100 && gshr_ServiceCountUis() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gshr_ServiceCountUis(), 1u);
  AgentUIDisconnect();
  // The service has to notice the closed connection by itself, so this wait is longer, about two
  // seconds.
  for (int i = 0; i < 200 && gshr_ServiceCountUis() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gshr_ServiceCountUis(), 0u);
}

// A service that acts on a message at once, such as a stop that closes the channel, must not
// take the sender's answer with it: the sender has its answer before the service hears of it.
TEST_F(GshrTest, TheSenderIsAnsweredBeforeTheServiceHearsOfTheMessage) {
  // Static so that the lambdas can use these flags without capturing anything. They keep their
  // values between repeated runs, hence the explicit resets below.
  static std::atomic<bool> answered;
  static std::atomic<int> answeredAtNotify;
  answered = false;
  // -1 means the callback has not finished, 0 that it gave up waiting for the sender, 1 that the
  // sender already had its answer.
  answeredAtNotify = -1;
  gshr_ServiceSetMessageNotify([] {
    // Holds the callback for up to 3 seconds. If the answer were sent only after the callback
    // returned, the sender could not set the flag, the loop would run out and 0 would be recorded.
    for (int i = 0; i < 300 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answeredAtNotify = answered ? 1 : 0;
  });
  std::thread sender([] {
    EXPECT_EQ(SendMessageToAgentService(7, "x", 1), 1);
    answered = true;
  });
  sender.join();
  // Waits up to 5 seconds, longer than the callback's own 3, so a failing order shows up as 0
  // rather than as -1.
  for (int i = 0; i < 500 && answeredAtNotify < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gshr_ServiceSetMessageNotify(nullptr);
  EXPECT_EQ(answeredAtNotify, 1);
  uint32_t number = 0, size = 16;
  char data[16];
  int more = 0;
  // Being notified does not take the message; it still has to be fetched from the queue.
  ASSERT_EQ(AgentServiceGetMessage(&number, data, &size, &more), 1);
  EXPECT_EQ(number, 7u);
}

TEST_F(GshrTest, TheServiceQueueIsBounded) {
  for (uint32_t i = 0; i < GSHR_MAX_QUEUED; ++i) ASSERT_EQ(SendMessageToAgentService(8, "", 0), 1);
  EXPECT_EQ(SendMessageToAgentService(8, "", 0), 0);
  uint32_t number = 0, size = 0;
  int more = 0;
  // An empty message can be taken with no buffer and size 0. Taking it frees one place, which the
  // next send fills.
  ASSERT_EQ(AgentServiceGetMessage(&number, nullptr, &size, &more), 1);
  EXPECT_EQ(SendMessageToAgentService(8, "", 0), 1);
}

TEST_F(GshrTest, LinesReachEveryUiAndALateUiGetsTheLastLinesOnly) {
  ASSERT_EQ(AgentUIIsConnected(), 1);
  // The percent signs show that the text is carried as data and never used as a format string.
  std::wstring pct = L"100% of %s done";
  ASSERT_EQ(SendMessageToAgentUI(0, pct.c_str(), uint32_t(pct.size() + 1)), 1);
  auto first = TakeLines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], pct);

  // A second UI in this process is simulated by reconnecting: the backlog is replayed.
  for (int i = 0; i < int(GSHR_BACKLOG_LINES) + 50; ++i) {
    std::wstring line = L"line " + std::to_wstring(i);
    SendMessageToAgentUI(0, line.c_str(), uint32_t(line.size() + 1));
  }
  // Disconnecting also clears the unread messages, so what is read next can only come from the
  // replay.
  AgentUIDisconnect();
  auto late = TakeLines(GSHR_BACKLOG_LINES);
  ASSERT_EQ(late.size(), size_t(GSHR_BACKLOG_LINES));
  EXPECT_EQ(late.front(), L"line 50");
  EXPECT_EQ(late.back(), L"line 249");
}

TEST_F(GshrTest, UiTextIsCutToTheCallersRoom) {
  ASSERT_EQ(AgentUIIsConnected(), 1);
  std::wstring line = L"abcdef\U0001F600";
  SendMessageToAgentUI(0, line.c_str(), uint32_t(line.size() + 1));
  ASSERT_EQ(AgentUIWaitMessage(2000), 1);
  // Room for 4 characters holds three of text and the terminator.
  uint32_t number = 9, size = 4;
  wchar_t buf[4];
  int more = 1;
  ASSERT_EQ(AgentUIGetMessage(&number, buf, &size, &more), 1);
  EXPECT_EQ(std::wstring(buf), L"abc");
  // The part that did not fit is discarded, not kept as a further message.
  EXPECT_EQ(more, 0);
}

TEST_F(GshrTest, WithoutAServiceNothingIsDeliveredAndTheUiReconnectsLater) {
  gshr_ServiceClose();
  EXPECT_EQ(SendMessageToAgentService(7, "", 0), 0);
  EXPECT_EQ(AgentUIWaitMessage(10), 0);
  EXPECT_EQ(SendMessageToAgentUI(0, L"x", 2), 0);
  ASSERT_EQ(gshr_ServiceOpen(), KST_OK);
  std::wstring line = L"back";
  ASSERT_EQ(AgentUIIsConnected(), 1);
  SendMessageToAgentUI(0, line.c_str(), uint32_t(line.size() + 1));
  auto lines = TakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The first line is "back", so the "x" sent while no service was open was not kept for later.
  EXPECT_EQ(lines[0], L"back");
}

// A raw connection to the service, as another program (or a hostile account) opens it.
PChanConn RawConnect() {
  PChanConn c;
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  EXPECT_EQ(pchan_Connect(GSHR_ENDPOINT_NAME, &c), KST_OK);
  return c;
}

TEST_F(GshrTest, IdleConnectionsPastTheCapAreRefusedWithAReasonUntilTheyTimeOut) {
  // This test runs as the service's own account, whose pool is the one to fill.
  std::vector<PChanConn> idle;
  // Holding the connections in the vector keeps them open; together they take all 32 privileged
  // places.
  for (uint32_t i = 0; i < GSHR_MAX_CONN_PRIVILEGED; ++i) idle.push_back(RawConnect());
  // A UI among them stays: only connections that never say who they are time out.
  ASSERT_EQ(pchan_Send(idle[0], GSHR_FRAME_HELLO_UI, nullptr, 0, 1000), KST_OK);
  uint32_t number = 0;
  std::string data;
  ASSERT_EQ(pchan_Receive(idle[0], 2000, &number, &data), KST_OK);
  EXPECT_EQ(number, GSHR_FRAME_ACK);

  EXPECT_EQ(SendMessageToAgentService(7, "", 0), 0);
  EXPECT_EQ(gshr_LastFailure(), GSHR_FAIL_TOO_MANY);
  EXPECT_EQ(AgentUIIsConnected(), 0);
  EXPECT_EQ(gshr_LastFailure(), GSHR_FAIL_TOO_MANY);
  // One refusal for the send and one for the UI connect. This is read before the loop below, whose
  // failed tries can add more.
  EXPECT_EQ(gshr_ServiceGetStats().nRefusedConnections, 2u);

  bool bTaken = false;
  // Tries for at least 10 seconds, well past the 3-second idle timeout.
  for (int tries = 0; !bTaken && tries < 100; ++tries) {
    bTaken = SendMessageToAgentService(7, "", 0) == 1;
    if (!bTaken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(bTaken) << "idle connections kept their room; last failure " << gshr_LastFailure();
  EXPECT_EQ(gshr_LastFailure(), GSHR_FAIL_NONE);
  // An idle connection was closed by the service, while idle[0], which said hello, still gets
  // lines below.
  EXPECT_EQ(pchan_Receive(idle[1], 1000, &number, &data), KST_E_NOT_FOUND);
  SendMessageToAgentUI(0, L"still here", 11);
  ASSERT_EQ(pchan_Receive(idle[0], 2000, &number, &data), KST_OK);
  // The length 11 includes the terminator, which travels as part of the text.
  EXPECT_EQ(gshr_DecodeUtf16(data), std::wstring(L"still here", 11));
}

TEST_F(GshrTest, AUiThatStopsReadingLosesItsOldestLinesNotItsConnection) {
  // This connection says hello and then reads nothing until all lines are sent.
  PChanConn stalled = RawConnect();
  ASSERT_EQ(pchan_Send(stalled, GSHR_FRAME_HELLO_UI, nullptr, 0, 1000), KST_OK);
  uint32_t number = 0;
  std::string data;
  ASSERT_EQ(pchan_Receive(stalled, 2000, &number, &data), KST_OK);
  ASSERT_EQ(number, GSHR_FRAME_ACK);
  ASSERT_EQ(AgentUIIsConnected(), 1);

  // Far more than the stalled UI's socket and queue hold; the reading UI keeps up per batch.
  constexpr int kBatches = 20, kPerBatch = 100, kLines = kBatches * kPerBatch;
  const std::wstring pad(500, L'.');
  for (int b = 0; b < kBatches; ++b) {
    for (int i = b * kPerBatch; i < (b + 1) * kPerBatch; ++i) {
      // A line is at most 505 characters, or 1010 bytes in UTF-16. 512 of them are about 517 KB,
      // so the queue's frame limit is reached before its 1 MiB byte limit.
      std::wstring line = std::to_wstring(i) + L" " + pad;
      ASSERT_EQ(SendMessageToAgentUI(0, line.c_str(), uint32_t(line.size())), 1);
    }
    // Reading after each 100 lines keeps this UI far below the 512-frame limit, so any loss here
    // would be caused by the stalled one.
    auto got = TakeLines(kPerBatch);
    ASSERT_EQ(got.size(), size_t(kPerBatch)) << "a reading UI lost lines";
    EXPECT_EQ(std::stoi(got.front()), b * kPerBatch);
    EXPECT_EQ(std::stoi(got.back()), (b + 1) * kPerBatch - 1);
  }

  // Now it reads: what it gets is in order and ends with the newest line.
  std::vector<int> seen;
  while ((seen.empty() || seen.back() != kLines - 1) &&
         pchan_Receive(stalled, 2000, &number, &data) == KST_OK) {
    ASSERT_EQ(number, 0u);
    // stoi reads the leading number and stops at the space before the padding.
    seen.push_back(std::stoi(gshr_DecodeUtf16(data)));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLines - 1) << "the stalled UI was dropped";
  // Sorted with no equal neighbours means strictly rising: gaps are allowed, repeats and
  // reordering are not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
              std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_LT(seen.size(), size_t(kLines));
  // Every line was either delivered to the stalled UI or counted as dropped; the reading UI adds
  // nothing to the count.
  EXPECT_EQ(gshr_ServiceGetStats().nDroppedLines, kLines - seen.size());
}

TEST(GshrWire, ConnectionCapsKeepRoomForRootAndTheServiceAccount) {
  constexpr uint32_t kOwn = 990, kP = GSHR_MAX_CONN_PRIVILEGED, kU = GSHR_MAX_CONN_PER_UID,
                     kO = GSHR_MAX_CONN_OTHERS;
  struct Case {
    // In the order privileged, others, same account, counted before the new connection is added.
    // At 8 of 8 account 1000 is refused, at 7 it is admitted.
    GshrConnCounts counts;
    uint32_t uid;
    bool ok;
  } cases[] = {
      {{0, kO, 0}, 0, true},            // others at their limit: root still gets in
      {{kP - 1, kO, kU}, kOwn, true},   // so does the service's own account
      {{kP, 0, 0}, 0, false},           // the privileged pool itself is bounded
      {{kP, 0, 0}, 1000, true},         // and does not eat the others' room
      {{0, kU, kU}, 1000, false},       // one account at its cap
      {{0, kU, 0}, 1001, true},         // does not lock out the next account
      {{0, kU, kU - 1}, 1000, true},
      {{0, kO, 0}, 1002, false},        // all others together are bounded
      {{0, 0, 0}, 0xFFFFFFFFu, true},   // an unknown peer counts as another account
  };
  for (const auto& c : cases)
    EXPECT_EQ(gshr_MayConnect(c.counts, c.uid, kOwn), c.ok)
        << c.uid << " " << c.counts.nPrivileged << "/" << c.counts.nOthers << "/"
        << c.counts.nSameUid;
}

// Guards g_refusals, since the refusal callback need not run on the test's thread.
std::mutex g_refusalMu;
std::vector<GshrRefusal> g_refusals;
void RecordRefusal(const GshrRefusal& r) {
  std::lock_guard<std::mutex> g(g_refusalMu);
  g_refusals.push_back(r);
}

// Another account reaches the channel and may send the everyday requests, but the privileged
// ones are refused, counted and reported with the sender's account and process, and a burst
// of them is reported once with the rest counted.
TEST_F(GshrTest, PrivilegedMessagesFromAnotherAccountAreRefusedAndReported) {
  if (!pproc_IsRoot()) GTEST_SKIP() << "needs root to act as another account";
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));  // let "nobody" reach the socket
  gshr_ServiceSetRefusalNotify(RecordRefusal);
  {
    std::lock_guard<std::mutex> g(g_refusalMu);
    // The list is global, so entries from a repeated run have to go first.
    g_refusals.clear();
  }
  int pid = 0;
  // The result is the only thing that comes back from the other account, so each failure has its
  // own code: 11 for an everyday message refused, 12 for a privileged one taken, 13 for a wrong
  // reason.
  int code = pproc_RunAsAccount(65534, 65534, [] {
    if (SendMessageToAgentService(7, nullptr, 0) != 1) return 11;
    // 9 goes first, so it is the number the single report must carry.
    for (uint32_t n : {9u, 5u, 11u, 12u}) {
      if (SendMessageToAgentService(n, "x", 1) != 0) return 12;
      if (gshr_LastFailure() != GSHR_FAIL_NOT_TAKEN) return 13;
    }
    return 0;
  }, &pid);
  gshr_ServiceSetRefusalNotify(nullptr);
  ASSERT_EQ(code, 0);
  uint32_t number = 0, size = 10;
  char buf[10];
  int more = 0;
  ASSERT_EQ(AgentServiceGetMessage(&number, buf, &size, &more), 1);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(more, 0) << "a refused message was queued";
  EXPECT_EQ(gshr_ServiceGetStats().nRefusedMessages, 4u);
  std::lock_guard<std::mutex> g(g_refusalMu);
  ASSERT_EQ(g_refusals.size(), 1u) << "the burst is reported once";
  EXPECT_EQ(g_refusals[0].nNumber, 9u);
  EXPECT_EQ(g_refusals[0].nUid, 65534u);
  EXPECT_EQ(g_refusals[0].nPid, pid);
  // Nothing was held back before the first report, so its skipped count is 0 although three more
  // refusals followed.
  EXPECT_EQ(g_refusals[0].nSkipped, 0u);
}

TEST(GshrWire, PrivilegedNumbersNeedRootOrTheServiceAccount) {
  // The expected result depends on the number and on both accounts: 9 from 1000 passes when the
  // service itself runs as 1000, and 12 from root passes whatever the service runs as.
  struct Case {
    uint32_t number, peer, own;
    bool ok;
  } cases[] = {{5, 0, 0, true},       {5, 1000, 0, false},   {9, 1000, 1000, true},
               {11, 1000, 0, false},  {12, 1000, 0, false},  {6, 1000, 0, true},
               {7, 1000, 0, true},    {8, 65534, 0, true},   {10, 1000, 0, true},
               {12, 0, 1000, true}};
  for (const auto& c : cases)
    EXPECT_EQ(gshr_PeerMayTake(c.number, c.peer, c.own), c.ok) << c.number << " " << c.peer;
}

TEST(GshrReboot, OffersAndAnswersRoundTripAndMalformedTextIsRefused) {
  uint32_t id = 0;
  int32_t secs = 0;
  int answer = -1;
  // 4000000000 does not fit a signed 32-bit integer, so this also checks that the id stays
  // unsigned while the seconds may be negative.
  ASSERT_TRUE(gshr_ParseRebootOffer(gshr_FormatRebootOffer(4000000000u, -1), &id, &secs));
  EXPECT_EQ(id, 4000000000u);
  EXPECT_EQ(secs, -1);
  EXPECT_TRUE(gshr_ParseRebootOffer(std::wstring(L"7 30\0", 5), &id, &secs)) << "sent with its terminator";
  EXPECT_EQ(secs, 30);
  // Covers missing fields, stray spaces, non-digits, a signed id and values beyond 32 bits.
  for (const wchar_t* bad : {L"", L"7", L"7 ", L" 30", L"x 30", L"7 3x", L"-7 30", L"7  30",
                             L"99999999999 1", L"7 -99999999999"})
    EXPECT_FALSE(gshr_ParseRebootOffer(bad, &id, &secs)) << text_WideToUtf8(bad);
  ASSERT_TRUE(gshr_ParseRebootAnswer(gshr_FormatRebootAnswer(12, 1), &id, &answer));
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(answer, 1);
  // An answer of 5 is written as 1, so the text stays within what the parser accepts; it refuses
  // 2.
  EXPECT_EQ(gshr_FormatRebootAnswer(12, 5), "12 1");
  for (const char* bad : {"", "12", "12 2", "12 -1", "a 1", "12 1 3"})
    EXPECT_FALSE(gshr_ParseRebootAnswer(bad, &id, &answer)) << bad;
  EXPECT_TRUE(gshr_ParseRebootWithdrawn(L"12", &id));
  EXPECT_FALSE(gshr_ParseRebootWithdrawn(L"12 1", &id));
}

TEST(GshrWire, Utf16RoundTripAndCut) {
  std::wstring text = L"a\u00e9\U0001F600z";
  std::string bytes = gshr_EncodeUtf16(text.c_str(), uint32_t(text.size()), 100);
  // Two bytes each for a, é and z, and four for the emoji's surrogate pair.
  EXPECT_EQ(bytes.size(), 10u);
  EXPECT_EQ(gshr_DecodeUtf16(bytes), text);
  // A surrogate pair is never split by the byte limit.
  EXPECT_EQ(gshr_DecodeUtf16(gshr_EncodeUtf16(text.c_str(), uint32_t(text.size()), 7)), L"a\u00e9");
  // The bytes 3D D8 form a lone high surrogate and x is an odd last byte; each becomes one U+FFFD.
  EXPECT_EQ(gshr_DecodeUtf16(std::string("\x3D\xD8x", 3)), L"\uFFFD\uFFFD");
}

}  // namespace
