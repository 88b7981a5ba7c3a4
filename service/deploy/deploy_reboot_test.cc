// The reboot offer: the settings that keep it away, the tray's answers and their ids, the
// count-down that runs out, the service's stop, and who may answer.
#include "service/deploy/deploy_reboot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/gshr/gshr_reboot.h"
#include "service/deploy/deploy_install_test_env.h"

namespace {

constexpr const wchar_t* kId = L"KSTSMPLW2100";

// The cleanup program is replaced by a script that records its arguments in "cleanup-args", so
// that file's presence shows that a restart would have begun.
class DeployRebootTest : public DeployInstallTestEnv {
 protected:
  void SetUp() override {
    DeployInstallTestEnv::SetUp();
    WriteFile("kstcleanup", RecorderScript("cleanup-args", "exit 0"), 0755);
  }
  // A tray that answers each offer at once with `answer`.
  void TrayAnswers(int answer) {
    // The answer is given inside the send, on the offering thread. This works only if the offer is
    // already registered and its mutex is not held.
    trayAnswer = [answer](uint32_t n, const std::wstring& text) {
      uint32_t id = 0;
      int32_t seconds = 0;
      if (n == GSHR_UI_REBOOT_OFFER && gshr_ParseRebootOffer(text, &id, &seconds)) {
        const std::string a = gshr_FormatRebootAnswer(id, answer);
        EXPECT_TRUE(deploy_OnRebootAnswer(a.data(), uint32_t(a.size())));
      }
      // True stands for a tray that took the message. The withdrawal also comes through here and
      // gets no answer.
      return true;
    };
  }
  int32_t OfferedSeconds() {
    auto sent = TrayMessages();
    uint32_t id = 0;
    // No case uses -99, so a missing offer cannot pass for a real time-out.
    int32_t seconds = -99;
    if (sent.empty() || sent[0].first != GSHR_UI_REBOOT_OFFER ||
        !gshr_ParseRebootOffer(sent[0].second, &id, &seconds))
      ADD_FAILURE() << "no offer was sent";
    return seconds;
  }
  bool CleanupStarted(int ms) { return WaitForFile("cleanup-args", ms); }
};

TEST_F(DeployRebootTest, TheAnswerDecidesTheRestartAndTheOtherTraysAreTold) {
  struct Case {
    std::string agentIni;
    int answer;
    int32_t seconds;
    bool bRestart;
  } cases[] = {
      {"RebootTimeOut=3", 1, 3, true},
      {"RebootTimeOut=-1", 0, -1, false},
      {"RebootTimeOut=-1", 1, -1, true},
      {"", 0, 0, false},  // no time-out set: a count-down of 0 that the user cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentIni + " answer " + std::to_string(c.answer));
    // Messages and the marker file of the case before would otherwise be counted for this one.
    tray.clear();
    std::filesystem::remove(Path("cleanup-args"));
    SetAgentIni("[Agent]\nShowRebootUI=1\n" + c.agentIni + "\n");
    TrayAnswers(c.answer);
    const auto start = std::chrono::steady_clock::now();
    deploy_OfferReboot(kId);
    // With a time-out of 0 the wait would last the 2 seconds of grace, so ending sooner shows that
    // the answer ended it. The -1 cases would not end by themselves at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the answer was not taken";
    EXPECT_EQ(OfferedSeconds(), c.seconds);
    const auto sent = TrayMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].first, GSHR_UI_REBOOT_WITHDRAWN);
    // The two start out different, so ids that were left unfilled would not compare equal.
    uint32_t offered = 0, withdrawn = 1;
    int32_t s = 0;
    ASSERT_TRUE(gshr_ParseRebootOffer(sent[0].second, &offered, &s));
    ASSERT_TRUE(gshr_ParseRebootWithdrawn(sent[1].second, &withdrawn));
    EXPECT_EQ(offered, withdrawn);
    // An expected start may take up to 10 seconds; for an unexpected one the test watches for 300
    // ms.
    EXPECT_EQ(CleanupStarted(c.bRestart ? 10000 : 300), c.bRestart);
    if (c.bRestart) {
      EXPECT_EQ(ReadFile(Path("cleanup-args")), "/r\n");
    }
  }
}

TEST_F(DeployRebootTest, NoOfferWithoutTheSettingOrATrayAndNoRestart) {
  struct Case {
    std::string agentIni;
    bool bTray;
    // The third case counts 1 because the offer is recorded though no tray took it, and no
    // withdrawal follows.
    size_t nSent;
  } cases[] = {
      {"[Agent]\nShowRebootUI=0\nRebootTimeOut=0\n", true, 0},
      {"", true, 0},  // a missing value reads as 0
      {"[Agent]\nShowRebootUI=1\nRebootTimeOut=0\n", false, 1},  // asked, but no tray took it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentIni);
    tray.clear();
    SetAgentIni(c.agentIni);
    if (c.bTray) TrayAnswers(1);
    else trayAnswer = nullptr;
    const auto start = std::chrono::steady_clock::now();
    deploy_OfferReboot(kId);
    // Less than the grace period, so none of the cases entered the wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(TrayMessages().size(), c.nSent);
  }
  // One check covers all three cases, since nothing removes the marker between them. In the first
  // two the tray stands ready to answer 1, which would have started the cleanup.
  EXPECT_FALSE(CleanupStarted(300));
}

TEST_F(DeployRebootTest, ACountDownThatRunsOutUnansweredRestarts) {
  SetAgentIni("[Agent]\nShowRebootUI=1\nRebootTimeOut=0\n");
  trayAnswer = [](uint32_t, const std::wstring&) { return true; };  // shows it, never answers
  const auto start = std::chrono::steady_clock::now();
  deploy_OfferReboot(kId);
  // A count-down of 0 still gets the grace period, so 0 + 2 seconds is the least the call can
  // take.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(DEPLOY_REBOOT_GRACE_SECONDS));
  EXPECT_TRUE(CleanupStarted(10000));
}

TEST_F(DeployRebootTest, AnOfferWithoutCountDownWaitsUntilTheServiceStops) {
  SetAgentIni("[Agent]\nShowRebootUI=1\nRebootTimeOut=-5\n");
  trayAnswer = [](uint32_t, const std::wstring&) { return true; };
  std::thread offer([] { deploy_OfferReboot(kId); });
  // 2500 ms is longer than the 2000 ms after which a count-down of 0 would have run out, so an
  // offer still open now has no time limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(DEPLOY_REBOOT_GRACE_SECONDS * 1000 + 500));
  // Answers to another offer, and malformed ones, are not this offer's.
  for (const std::string bad : {"999999 1", "x 1", "1 2", ""})
    EXPECT_FALSE(deploy_OnRebootAnswer(bad.data(), uint32_t(bad.size()))) << bad;
  EXPECT_EQ(TrayMessages().size(), 1u) << "the offer ended by itself";
  // The stop wakes the wait without an answer, which counts as 0: the thread can be joined and no
  // cleanup starts.
  ASSERT_EQ(sync_SetEvent(stop.get()), KST_OK);
  offer.join();
  EXPECT_FALSE(CleanupStarted(300));
}

TEST_F(DeployRebootTest, OnlyTheDesktopUserRootOrTheServiceAccountMayAnswer) {
  struct Case {
    uint32_t sender, own;
    std::optional<uint32_t> console;
    bool bMay;
  } cases[] = {
      {0, 999, std::nullopt, true},     {999, 999, std::nullopt, true}, {1000, 999, 1000u, true},
      {1001, 999, 1000u, false},        {1000, 999, std::nullopt, false},
      {0xFFFFFFFFu, 999, 1000u, false},  // a sender the channel could not name
  };
  for (const auto& c : cases)
    EXPECT_EQ(deploy_MayAnswerReboot(c.sender, c.own, c.console), c.bMay) << c.sender;
}

}  // namespace
