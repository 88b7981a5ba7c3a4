// The reboot offer: shown on the service's request, counted down, answered over the channel.
#include <QLabel>
#include <QPushButton>

#include "libs/gshr/gshr_reboot.h"
#include "tray/tray_app.h"
#include "tray/tray_reboot.h"
#include "tray/tray_test_util.h"

namespace {

// Runs the whole tray application against a fake service end, so each offer and answer passes
// through the real message channel.
class TrayRebootTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    app_.pfnTrayAvailable = [] { return true; };
    app_.pfnQuit = [] {};
    trayapp_Create(app_, dir_);
    // Takes the logon message out of the queue; otherwise Answers would meet it first and fail on
    // its number.
    ServiceTakes(1);  // the logon
  }
  void TearDown() override {
    trayapp_Destroy(app_);
    TrayTest::TearDown();
  }

  // Offers a reboot from the fake service end and waits for its dialog.
  TrayRebootDialog* Offer(uint32_t id, int32_t seconds) {
    std::wstring text = gshr_FormatRebootOffer(id, seconds);
    // The length passed counts the closing null, hence the added 1.
    EXPECT_EQ(SendMessageToAgentUI(GSHR_UI_REBOOT_OFFER, text.c_str(), uint32_t(text.size() + 1)), 1);
    // Polls because the offer is handled only when the application ticks. After 100 rounds without
    // a dialog of this id the result is null, which the tests check first.
    for (int i = 0; i < 100; ++i) {
      trayapp_Tick(app_);
      for (auto& d : app_.reboots)
        if (d && d->Id() == id) return d.data();
      AgentUIWaitMessage(20);
    }
    return nullptr;
  }

  // The answers the service end received.
  std::vector<std::string> Answers(size_t atLeast) {
    std::vector<std::string> out;
    // With atLeast 0 the caller expects silence, so a short wait of 200 is enough; an expected
    // answer gets up to 2000.
    for (const auto& m : ServiceTakes(atLeast, atLeast ? 2000 : 200)) {
      EXPECT_EQ(m.nNumber, GSHR_SVC_REBOOT_ANSWER);
      out.push_back(m.data);
    }
    return out;
  }

  TrayApp app_;
};

TEST_F(TrayRebootTest, ACountDownOfThreeShowsThreeTwoOneAndThenAnswersRestart) {
  // A QPointer, because the dialog may be deleted once it has answered; the pointer then turns
  // null and the later checks stay valid.
  QPointer<TrayRebootDialog> d = Offer(7, 3);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(d->Text().toStdString(), "3 seconds.");
  d->Tick();
  EXPECT_EQ(d->Text().toStdString(), "2 seconds.");
  d->Tick();
  EXPECT_EQ(d->Text().toStdString(), "1 seconds.");
  // Two of three ticks have passed, so one second is left and nothing may have been sent yet.
  EXPECT_TRUE(Answers(0).empty()) << "answered before the count-down ended";
  d->Tick();
  EXPECT_FALSE(d && d->isVisible()) << "the dialog stays open after its answer";
  if (d) d->Tick();  // not yet deleted: a late tick sends nothing more
  EXPECT_EQ(Answers(1), std::vector<std::string>{"7 1"});
}

// Zero still counts as a count-down: the dialog shows "0 seconds." and answers at its first tick,
// not on opening.
TEST_F(TrayRebootTest, ATimeOutOfZeroRestartsAfterOneTick) {
  TrayRebootDialog* d = Offer(8, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Text().toStdString(), "0 seconds.");
  d->Tick();
  EXPECT_EQ(Answers(1), std::vector<std::string>{"8 1"});
}

TEST_F(TrayRebootTest, WithoutACountDownTheQuestionWaitsAndTheButtonsAnswer) {
  struct Case {
    const char* button;
    const char* answer;
  } cases[] = {{"ctl2", "0"}, {"ctl1", "1"}};
  // Each case gets a new id (21, then 22), so Offer cannot pick up the dialog of the case before.
  uint32_t id = 20;
  for (const auto& c : cases) {
    TrayRebootDialog* d = Offer(++id, -1);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->CountsDown());
    EXPECT_EQ(d->Text(), trayres_Text(138));
    // The ticks are called directly, as no timer runs for a negative time-out; they must neither
    // count nor answer.
    for (int i = 0; i < 5; ++i) d->Tick();
    EXPECT_TRUE(Answers(0).empty()) << "a question without a count-down answered by itself";
    d->findChild<QPushButton*>(c.button)->click();
    EXPECT_EQ(Answers(1), std::vector<std::string>{std::to_string(id) + " " + c.answer});
  }
}

TEST_F(TrayRebootTest, AWithdrawnOfferClosesWithoutAnAnswerAndBadOffersShowNothing) {
  TrayRebootDialog* d = Offer(30, 60);
  ASSERT_NE(d, nullptr);
  QPointer<TrayRebootDialog> p(d);
  // 31 belongs to no open offer, and 30 is the one shown. The length 3 is two digits and the
  // closing null.
  std::wstring other = L"31", mine = L"30";
  ASSERT_EQ(SendMessageToAgentUI(GSHR_UI_REBOOT_WITHDRAWN, other.c_str(), 3), 1);
  ASSERT_EQ(SendMessageToAgentUI(GSHR_UI_REBOOT_WITHDRAWN, mine.c_str(), 3), 1);
  for (int i = 0; i < 100 && p && p->isVisible(); ++i) trayapp_Tick(app_), AgentUIWaitMessage(20);
  EXPECT_TRUE(!p || !p->isVisible());
  EXPECT_TRUE(Answers(0).empty());
  // In turn: an empty text, an id without seconds, an id that is no number, and seconds with a
  // stray character.
  for (const wchar_t* bad : {L"", L"12", L"x 3", L"12 3x"}) {
    std::wstring t = bad;
    ASSERT_EQ(SendMessageToAgentUI(GSHR_UI_REBOOT_OFFER, t.c_str(), uint32_t(t.size() + 1)), 1);
  }
  size_t before = app_.reboots.size();
  // Gives the application several rounds to handle the four messages, so that an unchanged count
  // means they were refused and not just still waiting.
  for (int i = 0; i < 10; ++i) trayapp_Tick(app_), AgentUIWaitMessage(20);
  EXPECT_EQ(app_.reboots.size(), before);
}

}  // namespace
