// The tray's rules that both views share: the log list's limit, one line per row, the saved
// form, the filter pieces, the buttons and the requests they send, what each service message
// asks, and the reboot offer's count-down. No window system is needed.
#include <gtest/gtest.h>

#include "tray/tray_commands.h"
#include "tray/tray_logrules.h"

namespace {

// Fixes the border of the limit: exactly 2000 rows still take another line, and 2001 do not.
TEST(TrayRulesTest, TheListIsEmptiedOnlyWhenItHoldsMoreThan2000Lines) {
  // 2,000 lines grow to 2,001; a list of 2,001 is emptied and the new line is its only one.
  EXPECT_FALSE(traylog_EmptiesBeforeAdding(0));
  EXPECT_FALSE(traylog_EmptiesBeforeAdding(2000));
  EXPECT_TRUE(traylog_EmptiesBeforeAdding(2001));
}

// Per cent signs must come through untouched, since the text is data and not a format. In the
// third case the CR LF and LF at the end vanish, while the CR LF, LF and CR inside give one blank
// each.
TEST(TrayRulesTest, ALineStaysAsItCameButForItsLineBreaks) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"100% done, %s %d %n", L"100% done, %s %d %n"},
      {L"Next contact at 10:00:00 2026\n", L"Next contact at 10:00:00 2026"},
      {L"a\r\nb\nc\rd\r\n\n", L"a b c d"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(traylog_OneLine(c.in), c.out) << c.in;
}

// The order of the rows is kept as given, and every row ends in CR LF, the last one too.
TEST(TrayRulesTest, TheSavedLogHasOneLineARowWithTwoTabsCutToItsRoom) {
  std::vector<TrayLogRow> rows = {{L"19/12/2026", L"10:00:01", L"second 100%"},
                                  {L"19/12/2026", L"10:00:00", L"first"}};
  EXPECT_EQ(traylog_FormatRows(rows), "19/12/2026\t10:00:01\tsecond 100%\r\n19/12/2026\t10:00:00\tfirst\r\n");
  // The date is cut from 150 to 100 characters and the text from 2500 to 2000; the short time
  // stays whole, which shows that each field is cut by itself.
  std::string saved = traylog_FormatRows({{std::wstring(150, L'd'), L"t", std::wstring(2500, L'x')}});
  EXPECT_EQ(saved, std::string(100, 'd') + "\tt\t" + std::string(2000, 'x') + "\r\n");
  EXPECT_EQ(traylog_FormatRows({}), "");
}

// The bar that ends the list must not produce an extra pair.
TEST(TrayRulesTest, TheFilterPiecesPairNamesWithPatterns) {
  using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(traylog_FilterPieces(L"Log files (*.log)|*.log|All files (*.*)|*.*|"),
            (Pairs{{L"Log files (*.log)", L"*.log"}, {L"All files (*.*)", L"*.*"}}));
  // The first pair has a blank name and the second a blank pattern, so both are dropped; "odd" has
  // no partner. Only A with b is left.
  EXPECT_EQ(traylog_FilterPieces(L" |*.x| Name | |A|b|odd"), (Pairs{{L"A", L"b"}}));
  EXPECT_EQ(traylog_FilterPieces(L""), Pairs{});
}

// The three controls with a request number of their own work only while the agent runs. Stop and
// Start are opposites, and the other four stay enabled in both states.
TEST(TrayRulesTest, ButtonsAskTheAgentAndFollowItsState) {
  const struct {
    int nControl;
    uint32_t nRequest;
    bool bRunning, bStopped;  // enabled while the agent runs, while it is stopped
  } cases[] = {
      {TRAY_CTL_SEND_PROPS, 6, true, false}, {TRAY_CTL_CHECK_IN, 7, true, false},
      {TRAY_CTL_ENFORCE, 8, true, false},    {TRAY_CTL_STOP, 0, true, false},
      {TRAY_CTL_START, 0, false, true},      {TRAY_CTL_CLOSE, 0, true, true},
      {TRAY_CTL_INFORMATION, 0, true, true}, {TRAY_CTL_SAVE_LOG, 0, true, true},
      {TRAY_CTL_CLEAR_LOG, 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traycmd_ServiceRequest(c.nControl), c.nRequest) << c.nControl;
    EXPECT_EQ(traycmd_ButtonEnabled(c.nControl, true), c.bRunning) << c.nControl;
    EXPECT_EQ(traycmd_ButtonEnabled(c.nControl, false), c.bStopped) << c.nControl;
  }
}

// Messages 2 and 3 depend on whether the icon is shown, so a repeated one asks for nothing. An
// offer needs two numbers and a withdrawal exactly one; text of another shape, or a number outside
// the known ones, gives None.
TEST(TrayRulesTest, EachServiceMessageAsksItsAction) {
  const struct {
    uint32_t nNumber;
    const wchar_t* text;
    bool bIconShown;
    TrayMsgAction action;
    uint32_t nId;
    int32_t nSeconds;
  } cases[] = {
      {0, L"a line with %s", false, TrayMsgAction::AddLine, 0, 0},
      {2, L"", false, TrayMsgAction::AddIcon, 0, 0},
      {2, L"", true, TrayMsgAction::None, 0, 0},
      {3, L"", true, TrayMsgAction::RemoveIcon, 0, 0},
      {3, L"", false, TrayMsgAction::None, 0, 0},
      {4, L"7 30", false, TrayMsgAction::ShowRebootOffer, 7, 30},
      {4, L"8 -1", false, TrayMsgAction::ShowRebootOffer, 8, -1},
      {4, L"seven 30", false, TrayMsgAction::None, 0, 0},
      {4, L"", false, TrayMsgAction::None, 0, 0},
      {1, L"7", false, TrayMsgAction::WithdrawRebootOffer, 7, 0},
      {1, L"7 1", false, TrayMsgAction::None, 0, 0},
      {5, L"", false, TrayMsgAction::None, 0, 0},
      {99, L"x", true, TrayMsgAction::None, 0, 0},
  };
  for (const auto& c : cases) {
    TrayMsg m = traymsg_Decide(c.nNumber, c.text, c.bIconShown);
    EXPECT_EQ(m.action, c.action) << c.nNumber << " " << c.text;
    // The id and the seconds are compared for the two reboot actions only; in the other rows the
    // zeros are just filler. A withdrawal must report 0 seconds.
    if (m.action == TrayMsgAction::ShowRebootOffer || m.action == TrayMsgAction::WithdrawRebootOffer) {
      EXPECT_EQ(m.nOfferId, c.nId) << c.text;
      EXPECT_EQ(m.nSeconds, c.nSeconds) << c.text;
    }
  }
}

// Checks the count-down without a dialog: traycd_Tick reports the end, and traycd_Finish then
// decides who may answer.
TEST(TrayRulesTest, TheCountDownAnswersOnceWhenItRunsOut) {
  TrayCountdown c = traycd_Start(5, 3);
  EXPECT_EQ(traycd_Text(c, L"no"), L"3 seconds.");
  EXPECT_FALSE(traycd_Tick(c));
  EXPECT_EQ(traycd_Text(c, L"no"), L"2 seconds.");
  EXPECT_FALSE(traycd_Tick(c));
  EXPECT_EQ(traycd_Text(c, L"no"), L"1 seconds.");
  // The third tick takes the count from 1 to 0 and returns true. The caller still has to call
  // traycd_Finish to claim the answer.
  EXPECT_TRUE(traycd_Tick(c));
  EXPECT_TRUE(traycd_Finish(c));
  EXPECT_FALSE(traycd_Finish(c)) << "a second answer";
  EXPECT_FALSE(traycd_Tick(c)) << "no tick after the answer";

  TrayCountdown zero = traycd_Start(6, 0);
  EXPECT_EQ(traycd_Text(zero, L"no"), L"0 seconds.");
  // There is nothing left to count, so the first tick already reports the end.
  EXPECT_TRUE(traycd_Tick(zero));

  // A negative time-out shows the caller's text in place of the seconds, and no number of ticks
  // ends it.
  TrayCountdown wait = traycd_Start(7, -1);
  EXPECT_EQ(traycd_Text(wait, L"Restart when you are ready."), L"Restart when you are ready.");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(traycd_Tick(wait));

  TrayCountdown withdrawn = traycd_Start(8, 2);
  // A withdrawal uses the same call as an answer, and this is what blocks both later ticks and a
  // late answer.
  EXPECT_TRUE(traycd_Finish(withdrawn));  // withdrawn by the service
  EXPECT_FALSE(traycd_Tick(withdrawn));
  EXPECT_FALSE(traycd_Tick(withdrawn));
  EXPECT_FALSE(traycd_Finish(withdrawn)) << "no answer after the withdrawal";
}

}  // namespace
