#include "service/comm/asspipe_exchange.h"

#include <filesystem>

#include "libs/comn/profile.h"
#include "libs/spipe/spipe.h"
#include "platform/file.h"
#include "service/comm/asspipe_incoming.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/comm_test_env.h"
#include "service/testsupport/test_env.h"

namespace {

class ExchangeTest : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    nCommInterval = 3600;
    tNextComm = now + 5000;
    CommContext c = comm_Ctx();
    c.hooks.pfnWriteIdentityEvent = [this] {
      ++identityEvents;
      return identityWritten;
    };
    c.hooks.pfnQueueEventFiles = [this](int32_t) {
      ++eventQueues;
      return KST_OK;
    };
    comm_SetContext(c);
  }
  // Queues packages of the given types; the head is marked as sent in an exchange.
  void Queue(std::vector<const wchar_t*> types, bool bHeadSent = true, bool bHeadFromTrigger = false) {
    for (const wchar_t* t : types) ASSERT_EQ(TestQueueRaw(asspipe_NewFile2SendItem(t)), KST_OK);
    if (!types.empty()) {
      Head()->bFromEventTrigger = bHeadFromTrigger;
      if (bHeadSent) SendHead();
    }
  }
  // The head goes into an exchange as the pipe's get-package message puts it there.
  void SendHead() {
    SpkgPackage* p = nullptr;
    ASSERT_EQ(qvSPKG_Create(&p), KST_OK);
    SpkgPackagePtr owner(p);
    ASSERT_EQ(asspipe_SendPackage(nullptr, p), KST_OK);
  }
  std::vector<uint32_t> Messages() const {
    std::vector<uint32_t> out;
    for (const auto& l : info) out.push_back(l.nMessage);
    return out;
  }
  int identityEvents = 0, eventQueues = 0;
  KstStatus identityWritten = KST_OK;
};

TEST_F(ExchangeTest, CommunicateStartsOnlyWhenAllowed) {
  EXPECT_EQ(asspipe_Communicate(hSpipe, 0, 0, 1), KST_E_FAIL);  // bit 0 clear
  bBusy = 1;
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_E_FAIL);  // busy, not forced
  EXPECT_TRUE(exchanges.empty());

  bBusy = 0;
  bRetryArmed = 1;
  nRetryCount = 3;
  randValue = 0;
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 1, 0), KST_OK);  // the event trigger forces
  EXPECT_EQ(tNextComm.load(), now + 5000);                  // no rescheduling asked
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_EQ(nRetryCount.load(), 0);
  EXPECT_EQ(comm_State().tNextRetry.load(), now.load());
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0], std::make_pair(hSpipe, 1u));
  EXPECT_TRUE(Logged(0x0D));

  bBusy = 0;
  exchangeResult = KST_SP_PENDING;
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_OK);
  EXPECT_EQ(bBusy.load(), 1);
  EXPECT_EQ(tNextComm.load(), now + 3600);

  bBusy = 0;
  exchangeResult = KST_E_FAIL;
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_E_FAIL);

  bBusy = 0;  // a call the pipe cannot take reports no closed connection: the flag stays clear
  EXPECT_EQ(asspipe_Communicate(nullptr, 1, 0, 1), KST_E_FAIL);
  EXPECT_EQ(asspipe_Communicate(nullptr, 1, 1, 1), KST_E_FAIL);
  EXPECT_EQ(bBusy.load(), 0);
}

// A failed exchange's package must not be taken for delivered by a later exchange that
// carried none (its fill failed and only a poll went out).
TEST_F(ExchangeTest, AFailedExchangesPackageIsNotRemovedByALaterPoll) {
  const std::vector<std::pair<const char*, int32_t>> failures = {
      {"connection failed", KST_SP_E_CONNECT}, {"general failure", KST_E_FAIL}, {"other", 0x5}};
  const std::vector<const char*> fillFailures = {"removal pending"};
  for (const auto& [failName, code] : failures) {
    for (const char* fillName : fillFailures) {
      SCOPED_TRACE(std::string(failName) + ", then " + fillName);
      asspipe_DiscardQueues();
      comm_State().bRemovalPending = 0;
      WriteFile("ev.txt", "event");
      ASSERT_EQ(TestQueueEventPackage({{L"ev.txt", WPath("ev.txt")}}, false), KST_OK);
      SendHead();
      asspipe_OnConnectionClosed(code);

      SpkgPackage* p = nullptr;
      ASSERT_EQ(qvSPKG_Create(&p), KST_OK);
      SpkgPackagePtr owner(p);
      comm_State().bRemovalPending = 1;
      ASSERT_EQ(asspipe_SendPackage(nullptr, p), KST_E_FAIL);
      asspipe_OnConnectionClosed(KST_SP_SUCCESS);  // the poll went through
      EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"Event"});

      // Once it can be filled again, its own exchange's success removes it.
      comm_State().bRemovalPending = 0;
      WriteFile("ev.txt", "event");
      SendHead();
      asspipe_OnConnectionClosed(KST_SP_SUCCESS);
      EXPECT_TRUE(QueueTypes().empty());
    }
  }
}

// The pipe's contract as a fake: one exchange at a time; a call while one runs is answered at
// once with a closed connection (KST_E_FAIL) on the caller's thread.
class ForcedStartTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    CommContext c = comm_Ctx();
    c.pfnSendAndReceive = [this](void* pipe, uint32_t flags) {
      if (running) {
        ++refusedCalls;
        asspipe_Callback(nullptr, QVSPIPE_MSG_CONNECTION_CLOSED, 0, static_cast<uintptr_t>(KST_E_FAIL));
        return KST_E_FAIL;
      }
      running = true;
      exchanges.push_back({pipe, flags});
      return KST_OK;
    };
    comm_SetContext(c);
  }
  // The running exchange ends as the pipe ends it: not running, then 0x2003.
  void Close(int32_t code) {
    ASSERT_TRUE(running);
    running = false;
    asspipe_Callback(nullptr, QVSPIPE_MSG_CONNECTION_CLOSED, 0, static_cast<uintptr_t>(code));
  }
  bool running = false;
  int refusedCalls = 0;
};

TEST_F(ForcedStartTest, ForcedWhileBusyWaitsForTheRunningExchange) {
  ASSERT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_OK);
  tNextComm = now + 5000;
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 1, 0), KST_OK);  // started in effect
  EXPECT_EQ(asspipe_Communicate(hSpipe, 1, 1, 0), KST_OK);  // a second wish joins the first
  EXPECT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(bBusy.load(), 1);

  Close(KST_SP_SUCCESS);  // the wanted exchange starts at once, after the usual handling
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(bBusy.load(), 1);
  EXPECT_TRUE(Logged(0x1E));
  EXPECT_EQ(tNextComm.load(), now + 3600);  // the regular contact was set by the first end

  Close(KST_SP_SUCCESS);
  EXPECT_EQ(exchanges.size(), 2u);  // one wish, one exchange
  EXPECT_EQ(bBusy.load(), 0);
  EXPECT_EQ(refusedCalls, 0);  // so every busy clear came from an exchange's own end
}

TEST_F(ForcedStartTest, TheWishWaitsForAnExchangeStartedAtTheEnd) {
  // The running exchange carries one of two packages; its success sends the next at once, so
  // the wish must wait for that one's end rather than call the pipe alongside it.
  Queue({L"PropsVersion", L"PackageRequest"}, false);
  ASSERT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_OK);
  SendHead();
  ASSERT_EQ(asspipe_Communicate(hSpipe, 1, 1, 1), KST_OK);
  Close(KST_SP_SUCCESS);
  EXPECT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(bBusy.load(), 1);
  SendHead();
  Close(KST_SP_SUCCESS);  // queue now empty: the wanted exchange goes
  EXPECT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(bBusy.load(), 1);
  Close(KST_SP_E_CONNECT);
  EXPECT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(bBusy.load(), 0);
  EXPECT_EQ(refusedCalls, 0);
}

struct ClosedCase {
  const char* name;
  std::vector<const wchar_t*> queued;
  bool bHeadSent, bHeadFromTrigger;
  int32_t code;
  std::vector<const wchar_t*> after;
  int32_t armed;
  size_t newExchanges;
  int64_t nextComm;  // relative to now; -1: unchanged (5000)
  std::vector<uint32_t> messages;
};

TEST_F(ExchangeTest, ConnectionClosedByResult) {
  const std::vector<ClosedCase> cases = {
      {"success, queue empty", {L"PropsVersion"}, true, false, KST_SP_SUCCESS, {}, 0, 0, 3600,
       {0x1C, 0x1E}},
      {"success, more waiting", {L"PropsVersion", L"PackageRequest"}, true, false, KST_SP_SUCCESS,
       {L"PackageRequest"}, 0, 1, 3600, {0x18, 0x0D}},
      {"success of a trigger package, more waiting", {L"Event", L"Event"}, true, true,
       KST_SP_SUCCESS, {L"Event"}, 0, 1, -1, {0x18, 0x0D}},
      {"success of a trigger package alone", {L"Event"}, true, true, KST_SP_SUCCESS, {}, 0, 0, -1,
       {0x1C, 0x1E}},
      {"success without a package sent", {L"Event"}, false, false, KST_SP_SUCCESS, {L"Event"}, 0,
       0, 3600, {0x1C, 0x1E}},
      {"refused, alone", {L"PackageRequest"}, true, false, KST_SP_E_REFUSED, {L"PackageRequest"},
       1, 0, -1, {0x1A, 0x1C, 0x1D}},
      {"refused, others waiting", {L"PackageRequest", L"PropsVersion"}, true, false,
       KST_SP_E_REFUSED, {L"PropsVersion", L"PackageRequest"}, 0, 1, 3600, {0x1A, 0x18, 0x0D}},
      {"connection failed", {L"PropsVersion"}, true, false, KST_SP_E_CONNECT, {L"PropsVersion"}, 1,
       0, -1, {0x19, 0x1C, 0x1D}},
      {"general failure", {L"PropsVersion"}, true, false, KST_E_FAIL, {L"PropsVersion"}, 1, 0, -1,
       {0x1B, 0x1C, 0x1D}},
      // The server refused the agent: nothing is dropped. Without keys to send (none in this
      // fixture) the retries take over; with them the key goes first (CommE2E).
      {"identity, more waiting", {L"PropsVersion", L"PackageRequest"}, true, false,
       KST_SP_E_IDENTITY, {L"PropsVersion", L"PackageRequest"}, 1, 0, -1, {0x1C, 0x1D}},
      {"identity, alone", {L"PropsVersion"}, true, false, KST_SP_E_IDENTITY, {L"PropsVersion"}, 1,
       0, -1, {0x1C, 0x1D}},
      {"other code", {L"PropsVersion"}, true, false, 0x5, {L"PropsVersion"}, 0, 0, 3600,
       {0x1C, 0x1E}},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    asspipe_DiscardQueues();
    info.clear();
    exchanges.clear();
    exchangeResult = KST_OK;
    bBusy = 0;
    bRetryArmed = c.code == KST_SP_SUCCESS ? 1 : 0;  // a success disarms
    tNextComm = now + 5000;
    Queue(c.queued, c.bHeadSent, c.bHeadFromTrigger);
    info.clear();
    asspipe_OnConnectionClosed(c.code);
    std::vector<std::wstring> after(c.after.begin(), c.after.end());
    EXPECT_EQ(QueueTypes(), after);
    EXPECT_EQ(bRetryArmed.load(), c.armed);
    EXPECT_EQ(exchanges.size(), c.newExchanges);
    EXPECT_EQ(tNextComm.load() - now, c.nextComm < 0 ? 5000 : c.nextComm);
    EXPECT_EQ(Messages(), c.messages);
  }
}

TEST_F(ExchangeTest, APackagePutAtTheHeadDuringTheExchangeStaysQueued) {
  Queue({L"PropsVersion"});
  // The server asked for the public key meanwhile: it went to the head.
  ASSERT_EQ(TestQueueRaw(asspipe_NewFile2SendItem(L"Ahead")), KST_OK);
  File2SendItem* ahead = static_cast<File2SendItem*>(qvSLL2_XRemoveHead(sendQueue));
  qvSLL2_XInsertHead(sendQueue, ahead);
  asspipe_OnConnectionClosed(KST_SP_SUCCESS);
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"Ahead"});
  EXPECT_EQ(exchanges.size(), 1u);  // and it leaves at once

  asspipe_DiscardQueues();
  Queue({L"PackageRequest", L"PropsVersion"});
  ahead = asspipe_NewFile2SendItem(L"Ahead");
  qvSLL2_XInsertHead(sendQueue, ahead);
  asspipe_OnConnectionClosed(KST_SP_E_REFUSED);  // the refused one goes to the tail
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"Ahead", L"PropsVersion", L"PackageRequest"}));
}

// A start from another thread while the end is being handled: it must find the exchange still
// busy until the end has dealt with the carried package, or it would send it a second time.
TEST_F(ExchangeTest, AStartDuringTheEndFindsTheExchangeBusy) {
  std::vector<KstStatus> startsDuringEnd;
  CommContext c = comm_Ctx();
  c.pfnDeleteFile = [&](const std::string& path) {  // the delivered event file is removed
    startsDuringEnd.push_back(asspipe_Communicate(hSpipe, 1, 0, 1));
    return pfile_Delete(path);
  };
  comm_SetContext(c);
  WriteFile("e.evt", "event");
  ASSERT_EQ(TestQueueEventPackage({{L"e.evt", WPath("e.evt")}}, false), KST_OK);
  ASSERT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_OK);
  SendHead();
  const uintptr_t code = static_cast<uint32_t>(KST_SP_SUCCESS);
  ASSERT_EQ(asspipe_Callback(hSpipe, QVSPIPE_MSG_CONNECTION_CLOSED, 0, code), KST_OK);
  EXPECT_EQ(startsDuringEnd, std::vector<KstStatus>{KST_E_FAIL});
  EXPECT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(bBusy.load(), 0);
  EXPECT_TRUE(QueueTypes().empty());
}

TEST_F(ExchangeTest, MoreAtOncePausesFirst) {
  Queue({L"PropsVersion", L"PackageRequest"});
  asspipe_OnConnectionClosed(KST_SP_SUCCESS);
  EXPECT_EQ(sleeps, std::vector<int32_t>{1000});
}

TEST_F(ExchangeTest, RetryTimeAndNextContactAreLogged) {
  test_SetEnv("TZ", "UTC");
  tzset();
  now = 1'700'000'000;
  comm_State().tNextRetry = now + 60;
  Queue({L"PropsVersion"});
  asspipe_OnConnectionClosed(KST_SP_E_CONNECT);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back().nMessage, 0x1Du);
  EXPECT_EQ(info.back().text, L"22:14:20 2023\n");
  bRetryArmed = 0;
  asspipe_OnConnectionClosed(0x7);
  EXPECT_EQ(info.back().nMessage, 0x1Eu);
  EXPECT_EQ(info.back().text, L"23:13:20 2023\n");
  test_UnsetEnv("TZ");
  tzset();
}

TEST_F(ExchangeTest, QueueRefusedAllRoundArmsTheRetries) {
  Queue({L"PackageRequest", L"PropsVersion"});
  asspipe_OnConnectionClosed(KST_SP_E_REFUSED);
  EXPECT_EQ(exchanges.size(), 1u);
  SendHead();
  asspipe_OnConnectionClosed(KST_SP_E_REFUSED);  // the second refused too: no third at once
  EXPECT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(bRetryArmed.load(), 1);
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"PackageRequest", L"PropsVersion"}));
}

TEST_F(ExchangeTest, IdentityEventBitOnlyOnceTheEventWasWritten) {
  const std::wstring history = WPath("history.log");
  identityWritten = KST_E_NOT_FOUND;  // no event writer
  for (int i = 0; i < 2; ++i) {
    Queue({L"PropsVersion"});
    asspipe_OnConnectionClosed(KST_SP_E_IDENTITY);
  }
  EXPECT_EQ(identityEvents, 2);  // tried each time, never marked
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, history.c_str()), 0);
  identityWritten = KST_OK;
  Queue({L"PropsVersion"});
  asspipe_OnConnectionClosed(KST_SP_E_IDENTITY);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, history.c_str()),
            ASSPIPE_EVENT_2208_BIT);
}

TEST_F(ExchangeTest, IdentityEventOnceUntilTheHistoryIsReset) {
  const std::wstring history = WPath("history.log");
  qrvmcomn_WriteProfileInt(L"SPIPE2000", L"EventMask", 0x01, history.c_str());
  for (int i = 0; i < 3; ++i) {
    Queue({L"PropsVersion", L"PackageRequest"});
    asspipe_OnConnectionClosed(KST_SP_E_IDENTITY);
  }
  EXPECT_EQ(identityEvents, 1);
  EXPECT_EQ(eventQueues, 3);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, history.c_str()), 0x09);
  qrvmcomn_WriteProfileInt(L"SPIPE2000", L"EventMask", 0, history.c_str());
  Queue({L"PropsVersion"});
  asspipe_OnConnectionClosed(KST_SP_E_IDENTITY);
  EXPECT_EQ(identityEvents, 2);
}

TEST_F(ExchangeTest, ContactBroughtForwardReturnsAfterTheExchange) {
  const int64_t t = now;
  tNextComm = t + 3600;
  ASSERT_TRUE(asspipe_BringForwardAfterTask());
  now = t + 300;
  Queue({L"PropsVersion"});
  ASSERT_EQ(asspipe_Communicate(hSpipe, 1, 0, 1), KST_OK);  // the main loop's contact
  bBusy = 0;
  asspipe_OnConnectionClosed(KST_SP_SUCCESS);
  EXPECT_EQ(tNextComm.load(), t + 3600);
}

TEST_F(ExchangeTest, RetryPass) {
  asspipe_CheckRetry(hSpipe);  // not armed
  EXPECT_EQ(nRetryCount.load(), 0);
  bRetryArmed = 1;
  comm_State().tNextRetry = now + 10;
  asspipe_CheckRetry(hSpipe);  // not due
  EXPECT_EQ(nRetryCount.load(), 0);
  now += 10;
  asspipe_CheckRetry(hSpipe);
  EXPECT_EQ(nRetryCount.load(), 1);
  EXPECT_EQ(bBusy.load(), 1);
  EXPECT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(Logged(0x44));
  EXPECT_EQ(bRetryArmed.load(), 1);  // the retries are not reset by a retry
  now = comm_State().tNextRetry.load();
  asspipe_CheckRetry(hSpipe);  // due while busy: counted, not started
  EXPECT_EQ(nRetryCount.load(), 2);
  EXPECT_EQ(exchanges.size(), 1u);
}

}  // namespace
