// The Windows tray program's view: a hidden main window that owns the notification icon
// (identifier 1034, callback message 0x464) with its menu, the 2-second timer and the commands
// 40001 to 40011; the status window (dialog 102) with its log list; the information, version
// and exit dialogs; the reboot offers. Everything runs on the one GUI thread; the rules come
// from tray/tray_commands.h and tray/tray_logrules.h.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "platform/endpoint.h"
#include "tray/tray_commands.h"
#include "tray/tray_logrules.h"
#include "tray/tray_settings.h"

constexpr UINT TRAY_ICON_ID = 1034;
constexpr UINT TRAY_ICON_MESSAGE = WM_USER + 100;  // 0x464
constexpr const wchar_t* TRAY_MAIN_WINDOW_CLASS = L"KSTAgent32TrayWnd";

struct TrayWin {
  std::string szDir;
  TraySettings settings;
  bool bIconShown = false;      // counts as shown (ShowAgentUI at start, then messages 2 and 3)
  bool bAddIconFailed = false;  // then the status window is the way in; closing it ends
  bool bServiceRunning = false;
  bool bAdvanced = false;
  bool bStopOnExit = false;     // the exit dialog's check box, read as it closes
  HWND hMain = nullptr, hStatus = nullptr, hInfo = nullptr;
  HICON hIcon = nullptr, hClassIcon = nullptr;
  HMENU hMenu = nullptr;
  HBRUSH hRunning = nullptr, hStopped = nullptr;
  std::vector<TrayLogRow> rows;  // what the log list shows, newest first
  std::vector<HWND> reboots;     // open reboot offers
  EndpointHandle endpoint;       // "KSTAgent32Class": the installer's close request
};

// Registers the main window's class and creates the program's windows (the status window
// hidden), the icon when ShowAgentUI is set, the endpoint; tells the service that a user
// logged on (message 10). false when the main window cannot be made.
bool traywin_Create(TrayWin& app, HINSTANCE inst, const std::string& dir);
// The message loop, with the status window's and the offers' dialog keys; its exit code.
int traywin_Loop(TrayWin& app);
void traywin_Destroy(TrayWin& app, HINSTANCE inst);

void traywin_Command(TrayWin& app, int nCommand);
void traywin_StatusCommand(TrayWin& app, int nControl);
void traywin_Tick(TrayWin& app);
void traywin_HandleMessage(TrayWin& app, uint32_t nNumber, const std::wstring& text);
void traywin_Refresh(TrayWin& app);
// Adds a line received now to the log list (the list's rules in tray/tray_logrules.h).
void traywin_AddLine(TrayWin& app, const std::wstring& text);
