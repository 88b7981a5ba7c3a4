// The Win32 tray view in-process, without an agent: the log list's rows in the list view, the
// status window for a stopped agent, the Ctrl double click, closing when the icon could not be
// added, and a service message that adds a line. Each test has its own runtime folders,
// registry store and program folder.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libs/agentres/agentres.h"
#include "platform/registry.h"
#include "tray/win32/tray_win32_app.h"
#include "tray/win32/tray_win32_res.h"

namespace {

std::string TempFolder(const char* what) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // Process number and tick count separate runs and tests; SetUp's three folders differ by their
  // label even within one tick.
  std::wstring w = std::wstring(base) + L"kst-tray-" + std::wstring(what, what + strlen(what)) + L"-" +
                   std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  CreateDirectoryW(w.c_str(), nullptr);
  std::string s(w.begin(), w.end());
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::wstring ItemText(HWND list, int row, int col) {
  wchar_t buf[2100] = {0};
  LVITEMW it{};
  it.iSubItem = col;
  it.pszText = buf;
  it.cchTextMax = 2100;
  // The row travels in wParam and the column in iSubItem. The buffer starts zeroed, so a cell that
  // yields nothing reads as an empty string.
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&it));
  return buf;
}

// Only Wine's ntdll exports this function, so finding its address tells Wine from Windows.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

class TrayWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempFolder("dir");
    // The runtime folders and the registry store are set before traywin_Create, so the view starts
    // on this test's own state and not on that of an installed agent.
    _putenv_s("KST_USER_RUNTIME_DIR", TempFolder("user").c_str());
    _putenv_s("KST_RUNTIME_DIR", TempFolder("agent").c_str());
    reg_SetStorePath(dir_ + "/registry.db");
    ASSERT_EQ(traywres_Load(KST_TEST_AGENTRES_DIR), KST_OK);
    bool made = traywin_Create(app_, GetModuleHandleW(nullptr), dir_);
    // Wine makes windows only with an X display; the CTest test TrayWin32Test.UnderAVirtualDisplay
    // runs this program under xvfb-run.
    const char* display = std::getenv("DISPLAY");
    // Skips only when all three hold: creation failed, under Wine, with no display named. Any
    // other failure to create the window must fail at the next assertion.
    if (!made && UnderWine() && !(display && *display)) GTEST_SKIP() << "no display for Wine's windows";
    ASSERT_TRUE(made);
    ASSERT_NE(app_.hStatus, nullptr);
    list_ = GetDlgItem(app_.hStatus, TRAY_CTL_LOG_LIST);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skip or a failed SetUp too, and one test has already
    // destroyed the main window by now, so traywin_Destroy has to cope with windows that are
    // missing.
    traywin_Destroy(app_, GetModuleHandleW(nullptr));
    reg_SetStorePath("");
  }
  int Rows() { return static_cast<int>(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)); }

  std::string dir_;
  TrayWin app_;
  HWND list_ = nullptr;
};

TEST_F(TrayWin32Test, LinesGoOnTopUnchangedAndTheListEmptiesPast2000) {
  traywin_AddLine(app_, L"first");
  // The percent signs show that the text is never taken as a format string, and the trailing
  // newline must be gone when the row is read back.
  traywin_AddLine(app_, L"100% %s %d\n");
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(ItemText(list_, 0, 2), L"100% %s %d");
  EXPECT_EQ(ItemText(list_, 1, 2), L"first");
  EXPECT_FALSE(ItemText(list_, 0, 0).empty()) << "the date";
  EXPECT_FALSE(ItemText(list_, 0, 1).empty()) << "the time";
  // Two lines are there already and the loop adds 1998, which makes 2000. The next line still goes
  // on top, giving 2001; only the line after that finds more than 2000 rows, empties the list and
  // stands alone.
  for (int i = 2; i < 2000; ++i) traywin_AddLine(app_, L"line " + std::to_wstring(i));
  EXPECT_EQ(Rows(), 2000);
  traywin_AddLine(app_, L"2001st");
  EXPECT_EQ(Rows(), 2001);
  // The rows vector and the list view must stay in step, so both are counted here, after the list
  // empties and after the clear button.
  EXPECT_EQ(app_.rows.size(), 2001u);
  traywin_AddLine(app_, L"alone");
  ASSERT_EQ(Rows(), 1);
  EXPECT_EQ(ItemText(list_, 0, 2), L"alone");
  EXPECT_EQ(app_.rows.size(), 1u);
  // Message 0 carries a log line, which must take the same path to the top of the list as a direct
  // traywin_AddLine.
  traywin_HandleMessage(app_, 0, L"from the agent");
  EXPECT_EQ(ItemText(list_, 0, 2), L"from the agent");
  traywin_StatusCommand(app_, TRAY_CTL_CLEAR_LOG);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(app_.rows.empty());
}

TEST_F(TrayWin32Test, AStoppedAgentAllowsOnlyItsStart) {
  // The test runs no message loop, so the timer never fires and the refresh is called by hand. No
  // agent runs in this test's runtime folder, which makes the service count as stopped.
  traywin_Refresh(app_);
  EXPECT_FALSE(app_.bServiceRunning);
  wchar_t text[300] = {0};
  GetDlgItemTextW(app_.hStatus, TRAY_CTL_STATUS_TEXT, text, 300);
  EXPECT_EQ(std::wstring(text), traywres_Text(AGENTRES_STR_AGENT_STOPPED));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(app_.hStatus, TRAY_CTL_START)));
  for (int n : {TRAY_CTL_SEND_PROPS, TRAY_CTL_CHECK_IN, TRAY_CTL_STOP, TRAY_CTL_ENFORCE})
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(app_.hStatus, n))) << n;
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(app_.hStatus, TRAY_CTL_CLOSE)));
}

TEST_F(TrayWin32Test, ACtrlDoubleClickOnTheStatusTextTogglesTheAdvancedControls) {
  HWND status = GetDlgItem(app_.hStatus, TRAY_CTL_STATUS_TEXT);
  auto dblclick = [&](bool bCtrl) {
    BYTE keys[256];
    GetKeyboardState(keys);
    // 0x80 is the "key is down" bit. SetKeyboardState changes this thread's own key table, and
    // SendMessageW runs the window procedure on the same thread before it returns, so the handler
    // sees Ctrl as set here without a real key press.
    keys[VK_CONTROL] = bCtrl ? 0x80 : 0;
    SetKeyboardState(keys);
    SendMessageW(app_.hStatus, WM_COMMAND, MAKEWPARAM(TRAY_CTL_STATUS_TEXT, STN_DBLCLK), reinterpret_cast<LPARAM>(status));
  };
  // IsWindowVisible also asks whether the parent is visible. With the status window hidden, the
  // checks for hidden controls would pass whatever their state.
  ShowWindow(app_.hStatus, SW_SHOW);
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(app_.hStatus, TRAY_CTL_CLEAR_LOG)));
  dblclick(false);
  EXPECT_FALSE(app_.bAdvanced) << "without Ctrl nothing changes";
  dblclick(true);
  EXPECT_TRUE(app_.bAdvanced);
  for (int n : TRAY_ADVANCED_CONTROLS) EXPECT_TRUE(IsWindowVisible(GetDlgItem(app_.hStatus, n))) << n;
  dblclick(true);
  EXPECT_FALSE(app_.bAdvanced);
  for (int n : TRAY_ADVANCED_CONTROLS) EXPECT_FALSE(IsWindowVisible(GetDlgItem(app_.hStatus, n))) << n;
  // Leaves Ctrl released in the thread's key table for the tests that follow; without Ctrl the
  // click itself toggles nothing.
  dblclick(false);
}

TEST_F(TrayWin32Test, ClosingTheStatusWindowHidesItOrEndsTheProgramWithoutAnIcon) {
  traywin_Command(app_, TRAY_CMD_STATUS);
  EXPECT_TRUE(IsWindowVisible(app_.hStatus));
  traywin_StatusCommand(app_, TRAY_CTL_CLOSE);
  EXPECT_FALSE(IsWindowVisible(app_.hStatus));
  EXPECT_TRUE(IsWindow(app_.hMain));
  // Set by hand to reach the case without an icon: a hidden status window could then not be opened
  // again, so closing it has to end the program.
  app_.bAddIconFailed = true;
  traywin_Command(app_, TRAY_CMD_STATUS);
  SendMessageW(app_.hStatus, WM_CLOSE, 0, 0);  // the frame's close acts as the button
  EXPECT_FALSE(IsWindow(app_.hMain)) << "the program ends";
  MSG m;
  // Latches once WM_QUIT is seen. Draining the queue also keeps the quit message from reaching a
  // later test on this thread.
  bool bQuit = false;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) bQuit = bQuit || m.message == WM_QUIT;
  EXPECT_TRUE(bQuit);
}

}  // namespace
