// Against a running `kstsvc -runasexe`, under the virtual display of tray_x11_main_test.cc: the
// icon appears in the notification area, a double click on it opens the status window, the
// agent's log lines arrive there, a check-in asked from the window reaches the agent, the right
// button opens the menu. Screenshots of the screen go to <build>/tray/screenshots/x11-*.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/text.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tray/tray_app.h"
#include "tray/tray_dialogs.h"
#include "tray/tray_reboot.h"
#include "tray/tray_res.h"
#include "tray/tray_status.h"
#include "tray/x11/tray_x11_test_util.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file is complete on return
  // and the agent can read it at once.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a helper program to its end (at most 20 s); its exit code, or -1.
int RunTool(const std::vector<std::string>& args) {
  std::vector<std::wstring> w;
  for (const auto& a : args) w.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  PProcess p;
  PStartOptions opt;
  opt.bHidden = true;
  uint32_t code = 0;
  // The steps run left to right and stop at the first that fails, so a tool that cannot start and
  // one still running after 20 s both give -1.
  if (pproc_BuildCommandLine(w, &cmd) != KST_OK || pproc_Start(cmd, opt, &p) != KST_OK ||
      pproc_Wait(p, 20000) != KST_OK || pproc_GetExitCode(p, &code) != KST_OK)
    return -1;
  return int(code);
}

// Processes events until pred holds, at most timeoutMs.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  // Time is counted in 50 ms waits, without what pred itself takes: 5000 allows 100 checks and the
  // final one below. qWait runs Qt's event loop, without which clicks and agent messages would not
  // be handled.
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (pred()) return true;
    QTest::qWait(50);
  }
  return pred();
}

// Runs a real agent as a child process and the tray inside the test, both on one temporary folder.
// The order matters: environment, files, agent, its endpoint, and only then the tray in the test
// body.
class TrayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty, which is how TearDown knows that there is nothing to undo.
    if (!g_x11.szMissing.empty()) GTEST_SKIP() << "needs " << g_x11.szMissing << " (scripts/setup.sh)";
    char tmpl[] = "/tmp/ksttray_x11_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    agent_ = root_ + "/agent";
    std::filesystem::create_directories(agent_);
    // Set before the agent starts, because a child process takes its environment at its start;
    // this process uses the same values, so tray and agent meet in the same folders.
    setenv("KST_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("KST_USER_RUNTIME_DIR", (root_ + "/user").c_str(), 1);
    setenv("KST_REGISTRY", (root_ + "/registry.db").c_str(), 1);
    setenv("KST_LOG_DIR", (root_ + "/logs").c_str(), 1);
    setenv("KST_EVENTLOG_FILE", (root_ + "/events.log").c_str(), 1);
    setenv("KST_FAMILY", "9x", 1);
    reg_SetStorePath(root_ + "/registry.db");
    std::filesystem::copy_file(KST_TEST_KSTSVC, agent_ + "/kstsvc");
    std::filesystem::copy_file(KST_TEST_AGENTRES, agent_ + "/agentres.so");
    // An agent whose server does not answer: it runs, logs and tries again.
    WriteFile(agent_ + "/Agent.ini",
              "[Agent]\nSoftwareID=KSTAGENT1000\nShowAgentUI=1\nPropsRefreshInterval=7200\n"
              "[Network]\nCheckNetworkMessageInterval=3600\n");
    // The names form a chain: DefaultSite points to [Main], whose MasterSiteServer points to
    // [Srv1] with the address. Port 1 on the loopback address normally has no listener, so
    // attempts fail without leaving the machine.
    WriteFile(agent_ + "/SiteInfo.ini",
              "[SiteInfo]\nDefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n"
              "[Srv1]\nAddress=127.0.0.1\nHttpsPort=1\n");
    // The length is given because the last byte is zero; built from the bare literal, the string
    // would stop at 11 bytes.
    std::string key("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    // Fixed filler without zero bytes: i = 0 gives 0x01, i = 14 gives 0xEF, and i = 15 starts
    // again at 0x01. With the 12 bytes before it the file is 44 bytes long.
    for (int i = 0; i < 32; ++i) key += char(0x11 * (i % 15) + 1);
    WriteFile(agent_ + "/srpubkey.bin", key);
    std::wstring cmd = L"\"" + text_Utf8ToWide(agent_ + "/kstsvc") + L"\" -runasexe";
    PStartOptions opt;
    opt.bHidden = true;
    opt.workingDirectory = root_;
    opt.bEndWithParent = true;
    ASSERT_EQ(pproc_Start(cmd, opt, &svc_), KST_OK);
    // A started process is not yet a ready one; the endpoint shows that the agent can take
    // messages, which the tray needs from its creation on.
    ASSERT_TRUE(WaitFor([] { return ep_Exists("KSTSVCMainWndClass"); }, 10000)) << "the agent";
    ASSERT_EQ(trayres_Load(agent_), KST_OK);
    shots_ = std::string(std::getenv("KST_TEST_BINARY_DIR") ? std::getenv("KST_TEST_BINARY_DIR") : ".") +
             "/tray/screenshots";
    std::filesystem::create_directories(shots_);
  }
  void TearDown() override {
    if (root_.empty()) return;
    // The tray goes first, while its agent still runs, and then the connection. The agent is sent
    // message 9 and has 10 s to exit before it is terminated; the folder is removed last because
    // the agent works in it.
    if (bCreated_) trayapp_Destroy(app_);
    AgentUIDisconnect();
    if (svc_.nPid && !svc_.bReaped) {
      SendMessageToAgentService(9, "", 0);
      if (pproc_Wait(svc_, 10000) != KST_OK) kst_ignore(pproc_Terminate(svc_), "tear-down");
    }
    reg_SetStorePath("");
    std::filesystem::remove_all(root_);
  }

  void Shot(const char* name) {
    QTest::qWait(300);  // let the X server draw
    EXPECT_EQ(RunTool({"import", "-display", g_x11.szDisplay, "-window", "root", shots_ + "/" + name}), 0) << name;
  }

  bool ListHas(const QString& text) {
    QTreeWidget* l = app_.status->LogList();
    // Column 2 holds the message text. Comparing only the start lets a line match when the agent
    // adds something after it.
    for (int i = 0; i < l->topLevelItemCount(); ++i)
      if (l->topLevelItem(i)->text(2).startsWith(text)) return true;
    return false;
  }

  std::string root_, agent_, shots_;
  PProcess svc_;
  TrayApp app_;
  bool bCreated_ = false;
};

TEST_F(TrayX11Test, TheIconOpensTheStatusWindowWhereTheAgentsLinesArrive) {
  // Replaces the quit action with nothing, so that no command can end the application object under
  // the running test.
  app_.pfnQuit = [] {};
  trayapp_Create(app_, agent_);
  bCreated_ = true;
  ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000))
      << "no notification area on " << g_x11.szDisplay;
  ASSERT_TRUE(app_.bIconShown) << "ShowAgentUI is 1";
  // The icon has a usable rectangle only once the notification area has taken it in; the clicks
  // below aim at its centre.
  ASSERT_TRUE(WaitFor([&] { return app_.icon->geometry().isValid() && !app_.icon->geometry().isEmpty(); }, 5000));
  Shot("x11-tray.png");

  // A double click on the icon, as the X server delivers it.
  QPoint at = app_.icon->geometry().center();
  // Two presses of button 1, 80 ms apart, fall well within Qt's default double-click interval of
  // 400 ms.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
                 "--repeat", "2", "--delay", "80", "1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return app_.status->isVisible(); }, 5000)) << "the icon did not open the window";
  // Ticking inside the predicate fetches the agent's lines at each 50 ms poll instead of waiting
  // for the tray's own timer.
  ASSERT_TRUE(WaitFor([&] { trayapp_Tick(app_); return ListHas("The agent has started."); }, 10000))
      << "the agent's lines did not arrive";
  EXPECT_EQ(app_.status->StatusText()->text(), trayres_Text(107));
  // The awaited line comes from the agent, so it proves the whole round trip: button, message to
  // the agent, log line back into the list.
  app_.status->Button(6)->click();  // check in now
  EXPECT_TRUE(WaitFor([&] { trayapp_Tick(app_); return ListHas("Contacting the server."); }, 10000))
      << "the check-in did not reach the agent";
  Shot("x11-status.png");

  ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "3"}), 0);
  EXPECT_TRUE(WaitFor([&] { return app_.menu->isVisible(); }, 5000)) << "the right button opened no menu";
  Shot("x11-menu.png");
  // An open popup menu holds the mouse and keyboard, so it is closed before the dialog comes up.
  app_.menu->hide();

  bool bShown = false;
  // Queued before the command because a modal dialog runs its own event loop and holds
  // trayapp_Command until it closes. The timer fires inside that loop, checks the dialog, takes
  // the picture and closes it; without the close the test would hang.
  QTimer::singleShot(300, [&] {
    QWidget* w = QApplication::activeModalWidget();
    bShown = w && w->objectName() == "dlg109";
    Shot("x11-info.png");
    if (w) w->close();
  });
  trayapp_Command(app_, TRAY_CMD_INFORMATION);
  EXPECT_TRUE(bShown);

  // The offer is built directly, without a message from the agent, and withdrawn before it goes
  // out of scope.
  TrayRebootDialog offer(1, 30, nullptr);
  offer.show();
  Shot("x11-reboot.png");
  offer.Withdraw();
}

}  // namespace
