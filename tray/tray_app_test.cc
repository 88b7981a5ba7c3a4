// The tray program in-process against a fake service end: its messages both ways, the log
// list, the status window, the icon's state, the commands and their dialogs.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

#include "platform/endpoint.h"
#include "tray/tray_app.h"
#include "tray/tray_loglist.h"
#include "tray/tray_status.h"
#include "tray/tray_test_util.h"

namespace {

// Each test owns one TrayApp. Create is kept apart from SetUp because some tests must write
// Agent.ini or registry keys before the program starts, and the log list test needs no program at
// all. TearDown therefore destroys the app only when bCreated_ says that Create ran.
class TrayAppTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    // With the 95 family a stop request goes out as message 9, which the fake service end can
    // count, instead of as a call to the service manager.
    setenv("KST_FAMILY", "9x", 1);
  }
  void TearDown() override {
    if (bCreated_) trayapp_Destroy(app_);
    unsetenv("KST_FAMILY");
    unsetenv("KST_SYSTEMCTL");
    TrayTest::TearDown();
  }

  void Create(bool bTrayAvailable = true) {
    // The seams are set before trayapp_Create because creation may already add the icon. pfnQuit
    // only counts, so a test can go on after the program asked to end, and even end it several
    // times.
    app_.pfnTrayAvailable = [bTrayAvailable] { return bTrayAvailable; };
    app_.pfnQuit = [this] { ++nQuits_; };
    trayapp_Create(app_, dir_);
    bCreated_ = true;
  }

  // Ticks until pred holds or about two seconds passed.
  bool TickUntil(const std::function<bool()>& pred) {
    // Ticks are called directly instead of waiting for the 2-second timer. The predicate is
    // checked after each tick, so a message already waiting needs one round; the limit is 100
    // rounds of up to 20 ms, 2000 ms in all.
    for (int i = 0; i < 100; ++i) {
      trayapp_Tick(app_);
      if (pred()) return true;
      AgentUIWaitMessage(20);
    }
    return false;
  }

  QTreeWidget* List() { return app_.status->LogList(); }

  // Runs fn on the modal dialog that `command` opens, once it is up.
  void WithModal(int command, const std::function<void(QWidget*)>& fn) {
    // The command blocks in the dialog's own event loop, so fn has to be queued beforehand and
    // runs inside that loop. fn must close the dialog, or the command does not return. The ASSERT
    // leaves only the lambda; bSeen then stays false and the check after the command fails as
    // well.
    bool bSeen = false;
    QTimer::singleShot(0, [&] {
      QWidget* w = QApplication::activeModalWidget();
      ASSERT_NE(w, nullptr);
      bSeen = true;
      fn(w);
    });
    trayapp_Command(app_, command);
    EXPECT_TRUE(bSeen) << "command " << command << " showed no dialog";
  }

  TrayApp app_;
  bool bCreated_ = false;
  int nQuits_ = 0;
};

TEST_F(TrayAppTest, StartTellsTheServiceOfTheLogonAndLogLinesArriveNewestFirstUnchanged) {
  Create();
  EXPECT_EQ(Numbers(ServiceTakes(1)), std::vector<uint32_t>{10});
  // The percent signs in the second line would come out changed if the text were ever used as a
  // format string.
  const std::wstring lines[] = {L"first line", L"100% done, %s %n %d stay as they are"};
  // The length passed counts the terminating null: "first line" has 10 characters and is sent as
  // 11.
  for (const auto& l : lines) ASSERT_EQ(SendMessageToAgentUI(0, l.c_str(), uint32_t(l.size() + 1)), 1);
  ASSERT_TRUE(TickUntil([&] { return List()->topLevelItemCount() == 2; }));
  EXPECT_EQ(List()->topLevelItem(0)->text(2).toStdWString(), lines[1]);
  EXPECT_EQ(List()->topLevelItem(1)->text(2).toStdWString(), lines[0]);
  EXPECT_FALSE(List()->topLevelItem(0)->text(0).isEmpty()) << "no date";
  EXPECT_FALSE(List()->topLevelItem(0)->text(1).isEmpty()) << "no time";
  // Numbers the tray does not know change nothing.
  const wchar_t* odd = L"odd";
  ASSERT_EQ(SendMessageToAgentUI(77, odd, 4), 1);
  // There is no state to wait for when nothing should happen, so ten rounds give the message time
  // to arrive and be ignored.
  for (int i = 0; i < 10; ++i) trayapp_Tick(app_), AgentUIWaitMessage(20);
  EXPECT_EQ(List()->topLevelItemCount(), 2);
}

TEST_F(TrayAppTest, TheLogListIsEmptiedOnceItHoldsMoreThan2000Lines) {
  QTreeWidget list;
  traylog_SetUp(&list);
  QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < TRAY_LOG_MAX_LINES; ++i) traylog_AddLine(&list, QString::number(i), now);
  ASSERT_EQ(list.topLevelItemCount(), 2000);
  // The limit is checked before the new line goes in, and only a count above 2000 empties the
  // list. At 2000 the line is still added, giving 2001; the next call finds 2001, clears the list
  // and adds its own line, leaving 1.
  traylog_AddLine(&list, "2001st", now);
  EXPECT_EQ(list.topLevelItemCount(), 2001);
  EXPECT_EQ(list.topLevelItem(0)->text(2), "2001st");
  traylog_AddLine(&list, "after", now);
  ASSERT_EQ(list.topLevelItemCount(), 1);
  EXPECT_EQ(list.topLevelItem(0)->text(2), "after");
}

TEST_F(TrayAppTest, SavingWritesEachLineAsDateTabTimeTabTextCrLfAndCancelWritesNothing) {
  Create();
  QDateTime when(QDate(2026, 12, 19), QTime(15, 4, 5));
  // The line break inside the text must be saved as one space and the one at the end dropped, or
  // this entry would spread over several rows of the file.
  traylog_AddLine(List(), "older \u00e9\nsecond part\r\n", when);
  traylog_AddLine(List(), "newer 50%", when.addSecs(1));
  std::string path = root_ + "/saved.log";
  QString asked;
  app_.pfnAskSavePath = [&](const QString& title, const QString&, const QString& filter,
                            const QString& ext) {
    asked = title + "|" + filter + "|" + ext;
    return QString::fromStdString(path);
  };
  trayapp_StatusCommand(app_, 9);
  EXPECT_EQ(asked.toStdString(),
            "Save the agent log|Log files (*.log);;Text files (*.txt);;All files (*.*)|log");
  std::string text = traytest_ReadFile(path);
  std::vector<std::string> rows;
  // Only text closed by CR LF counts as a row, so an unfinished last row would be missed here. The
  // size check below catches it: the two rows plus 2 characters of line end each, hence the 4.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    rows.push_back(text.substr(at, end - at));
  ASSERT_EQ(rows.size(), 2u) << text;
  EXPECT_EQ(text.size(), rows[0].size() + rows[1].size() + 4) << "something after the last line";
  for (const auto& r : rows) EXPECT_EQ(std::count(r.begin(), r.end(), '\t'), 2) << r;
  EXPECT_TRUE(rows[0].ends_with("\tnewer 50%"));
  EXPECT_TRUE(rows[1].ends_with("\tolder \xc3\xa9 second part")) << "the system code page here is UTF-8";

  // The first save's file has to go, otherwise the check after the cancelled dialog would find it.
  // An empty name from the dialog stands for cancel.
  std::filesystem::remove(path);
  app_.pfnAskSavePath = [](auto&&...) { return QString(); };
  trayapp_Command(app_, TRAY_CMD_SAVE_LOG);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A file that cannot be created is simply not written.
  EXPECT_FALSE(trayapp_SaveLogTo(app_, QString::fromStdString(root_ + "/missing/dir/x.log")));
}

TEST_F(TrayAppTest, StatusTextAndButtonsFollowTheServiceWindow) {
  Create();
  struct Case {
    bool bRunning;
    const char* text;
    const char* colour;
  } cases[] = {{false, "The agent is stopped.", "#e0524d"}, {true, "The agent is running.", "#5cb85c"}};
  for (const auto& c : cases) {
    // Whether the agent runs is judged by the presence of the service's endpoint, so only the
    // second case creates it. The handle is declared outside the if so that it lasts through the
    // checks.
    EndpointHandle svc;
    if (c.bRunning) {
      ASSERT_EQ(ep_Create("KSTSVCMainWndClass", &svc), KST_OK);
    }
    trayapp_Command(app_, TRAY_CMD_STATUS);
    EXPECT_TRUE(app_.status->isVisible());
    EXPECT_EQ(app_.bServiceRunning, c.bRunning);
    EXPECT_EQ(app_.status->StatusText()->text().toStdString(), c.text);
    EXPECT_NE(app_.status->StatusText()->styleSheet().indexOf(c.colour), -1);
    EXPECT_EQ(app_.status->Button(5)->isEnabled(), !c.bRunning);
    for (int n : {4, 6, 7, 8}) EXPECT_EQ(app_.status->Button(n)->isEnabled(), c.bRunning) << n;
  }
}

TEST_F(TrayAppTest, ButtonsAskTheServiceToActAndStopAndStartByFamily) {
  Create();
  // Taking the logon message away first leaves only the buttons' messages in the lists compared
  // below.
  ServiceTakes(1);  // the logon
  // Control and message numbers differ: control 4 sends 6, control 6 sends 7, and only control 8
  // sends its own number.
  for (int control : {4, 6, 8}) trayapp_StatusCommand(app_, control);
  EXPECT_EQ(Numbers(ServiceTakes(3)), (std::vector<uint32_t>{6, 7, 8}));
  // The 95 family stops the agent with message 9 (the tray and the agent share an account).
  trayapp_StatusCommand(app_, 7);
  EXPECT_EQ(Numbers(ServiceTakes(1)), std::vector<uint32_t>{9});
  // traycmd_ButtonEnabled would allow one of the two in either state, so finding both disabled
  // shows that the stop request itself turns them off. The later calls still work because they
  // pass the control number directly, without the button.
  EXPECT_FALSE(app_.status->Button(5)->isEnabled());
  EXPECT_FALSE(app_.status->Button(7)->isEnabled());
  // The NT family asks the service manager; the 95 family starts kstsvc beside the tray.
  std::string out = root_ + "/calls.txt";
  std::string fake = root_ + "/fake.sh";
  // The script appends its own path and arguments, one line a call. Its copy named kstsvc thus
  // shows up under that name, and without arguments its line ends in a space, which the search for
  // "/kstsvc " relies on. The permissions are set before copying so that the copy can run too.
  traytest_WriteFile(fake, "#!/bin/sh\necho \"$0 $*\" >> " + out + "\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(fake, dir_ + "/kstsvc");
  setenv("KST_FAMILY", "nt", 1);
  setenv("KST_SYSTEMCTL", fake.c_str(), 1);
  trayapp_StatusCommand(app_, 7);
  trayapp_StatusCommand(app_, 5);
  setenv("KST_FAMILY", "9x", 1);
  trayapp_StatusCommand(app_, 5);
  std::string calls;
  // The started programs run on their own, so the file is polled for up to 200 times 10 ms until
  // three lines are there. Each line is then searched for separately, because their order is not
  // certain.
  for (int i = 0; i < 200 && std::count(calls.begin(), calls.end(), '\n') < 3; ++i) {
    QTest::qWait(10);
    calls = traytest_ReadFile(out);
  }
  EXPECT_NE(calls.find(fake + " stop qrvmagent32.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find(fake + " start qrvmagent32.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find(dir_ + "/kstsvc \n"), std::string::npos) << calls;
  EXPECT_TRUE(Numbers(ServiceTakes()).empty()) << "the NT family sent a stop message";
}

TEST_F(TrayAppTest, IconMessagesAndTheWindowWithAndWithoutANotificationArea) {
  Create(true);
  EXPECT_FALSE(app_.bIconShown) << "ShowAgentUI is 0";
  ASSERT_EQ(SendMessageToAgentUI(2, L"", 0), 1);
  ASSERT_TRUE(TickUntil([&] { return app_.bIconShown; }));
  trayapp_Command(app_, TRAY_CMD_STATUS);
  trayapp_StatusCommand(app_, 2);
  EXPECT_FALSE(app_.status->isVisible()) << "close hides the window";
  EXPECT_EQ(nQuits_, 0);
  trayapp_Command(app_, TRAY_CMD_STATUS);
  ASSERT_EQ(SendMessageToAgentUI(3, L"", 0), 1);
  ASSERT_TRUE(TickUntil([&] { return !app_.bIconShown; }));
  EXPECT_FALSE(app_.status->isVisible()) << "removing the icon hides the window";

  // Without a notification area the window is the way in, and closing it (button or frame)
  // ends the program.
  app_.pfnTrayAvailable = [] { return false; };
  // The icon was just removed, so bIconShown is false and message 2 asks for it again; this time
  // adding fails and the window opens in its place.
  ASSERT_EQ(SendMessageToAgentUI(2, L"", 0), 1);
  ASSERT_TRUE(TickUntil([&] { return app_.bAddIconFailed; }));
  EXPECT_FALSE(app_.bIconShown);
  EXPECT_TRUE(app_.status->isVisible());
  app_.status->close();
  EXPECT_EQ(nQuits_, 1);
  trayapp_StatusCommand(app_, 2);
  EXPECT_EQ(nQuits_, 2);
}

TEST_F(TrayAppTest, ShowAgentUIAddsTheIconAtStart) {
  traytest_WriteFile(dir_ + "/Agent.ini", "[Agent]\nShowAgentUI=1\n");
  Create(true);
  EXPECT_TRUE(app_.bIconShown);
  EXPECT_TRUE(app_.icon->isVisible());
  EXPECT_FALSE(app_.icon->toolTip().isEmpty());
}

TEST_F(TrayAppTest, CtrlDoubleClickOnTheStatusTextTogglesTheAdvancedControls) {
  Create();
  // Qt reports a child as visible only while its window is shown, so the window must be open
  // before the buttons are checked.
  trayapp_Command(app_, TRAY_CMD_STATUS);
  QLabel* text = app_.status->StatusText();
  auto shown = [&] {
    return app_.status->Button(1021)->isVisible() && app_.status->Button(5)->isVisible() &&
           app_.status->Button(7)->isVisible();
  };
  EXPECT_FALSE(app_.status->Button(1021)->isVisible());
  QTest::mouseDClick(text, Qt::LeftButton, Qt::NoModifier);
  EXPECT_FALSE(app_.status->Advanced()) << "a plain double click";
  QTest::mouseDClick(text, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_TRUE(shown());
  traylog_AddLine(List(), "x", QDateTime::currentDateTime());
  trayapp_StatusCommand(app_, 1021);
  EXPECT_EQ(List()->topLevelItemCount(), 0);
  QTest::mouseDClick(text, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_FALSE(app_.status->Button(1021)->isVisible());
}

TEST_F(TrayAppTest, InformationAndVersionDialogsShowTheAgentsSettings) {
  // Both intervals are in seconds: 3660 / 60 gives 61 and 600 / 60 gives 10. A value above one
  // hour shows that whole minutes are counted, not the minutes past the hour.
  traytest_WriteFile(dir_ + "/Agent.ini",
                     "[Agent]\nPropsRefreshInterval=3660\nSoftwareID=KSTAGENT2000\n"
                     "[Network]\nCheckNetworkMessageInterval=600\n");
  RegKey key;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Agent", &key), KST_OK);
  ASSERT_EQ(reg_SetString(&key, L"AgentGUID", L"{0F0E0D0C-1111-2222-3333-444455556666}"), KST_OK);
  reg_CloseKey(&key);
  Create();
  auto text = [](QWidget* w, int n) {
    auto* l = w->findChild<QLabel*>(QString("ctl%1").arg(n));
    return l ? l->text().toStdString() : std::string("(missing)");
  };
  WithModal(TRAY_CMD_INFORMATION, [&](QWidget* w) {
    EXPECT_EQ(w->objectName(), "dlg109");
    EXPECT_EQ(text(w, 1019), "{0F0E0D0C-1111-2222-3333-444455556666}");
    EXPECT_EQ(text(w, 1023), "61");
    EXPECT_EQ(text(w, 1022), "10");
    EXPECT_FALSE(text(w, 1017).empty());
    // A second request while it is open brings it up instead of a second dialog.
    trayapp_Command(app_, TRAY_CMD_INFORMATION);
    EXPECT_EQ(QApplication::activeModalWidget(), w);
    w->findChild<QPushButton*>("ctl1")->click();
  });
  // The QPointer turns null only when the dialog is deleted, so this also shows that a closed
  // dialog is not kept.
  EXPECT_TRUE(app_.info.isNull());
  WithModal(TRAY_CMD_VERSION, [&](QWidget* w) {
    EXPECT_EQ(text(w, 1027), "The version cannot be read.");
    w->findChild<QPushButton*>("ctl1")->click();
  });
  // The last part of the key is the SoftwareID from Agent.ini. The key is written after Create, so
  // the version must be looked up when the command runs.
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\KSTAGENT2000", &key), KST_OK);
  ASSERT_EQ(reg_SetString(&key, L"Version", L"2.0.0.7"), KST_OK);
  reg_CloseKey(&key);
  WithModal(TRAY_CMD_VERSION, [&](QWidget* w) {
    EXPECT_EQ(text(w, 1027), "2.0.0.7");
    w->findChild<QPushButton*>("ctl1")->click();
  });
}

TEST_F(TrayAppTest, ExitAsksFirstAndCanStopTheAgentAsWell) {
  Create();
  ServiceTakes(1);
  WithModal(TRAY_CMD_EXIT, [](QWidget* w) { w->findChild<QPushButton*>("ctl7")->click(); });
  EXPECT_EQ(nQuits_, 0) << "no keeps the program";
  WithModal(TRAY_CMD_EXIT, [](QWidget* w) { w->findChild<QPushButton*>("ctl6")->click(); });
  EXPECT_EQ(nQuits_, 1);
  EXPECT_TRUE(Numbers(ServiceTakes()).empty()) << "the agent was stopped without the check box";
  // Only the ticked box adds the stop request, which is message 9 because SetUp chose the 95
  // family.
  WithModal(TRAY_CMD_EXIT, [](QWidget* w) {
    w->findChild<QCheckBox*>("ctl1026")->setChecked(true);
    w->findChild<QPushButton*>("ctl6")->click();
  });
  EXPECT_EQ(nQuits_, 2);
  EXPECT_EQ(Numbers(ServiceTakes(1)), std::vector<uint32_t>{9});
}

TEST_F(TrayAppTest, TheInstallersCloseRequestEndsTheProgram) {
  Create();
  trayapp_Tick(app_);
  EXPECT_EQ(nQuits_, 0);
  // The request does not end the program by itself; the next tick notices it. The tick before it
  // shows that an endpoint without a request changes nothing.
  ASSERT_EQ(ep_RequestClose(TRAY_WINDOW_CLASS, PrtScope::User), KST_OK);
  trayapp_Tick(app_);
  EXPECT_EQ(nQuits_, 1);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/user/KSTAgent32Class.sock"))
      << "the endpoint is the user's own";
}

}  // namespace
