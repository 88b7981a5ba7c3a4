// The tray program itself: the state of the Part the user sees (whether the icon counts as
// shown, whether adding it failed, whether the agent runs), the notification-area icon with its
// menu, the status window, the commands 40001 to 40011, the 2-second tick that refreshes the
// window and takes the service's messages, and the endpoint "KSTAgent32Class" through which
// the installer closes the program. Everything runs on the GUI thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QTimer>

#include "platform/endpoint.h"
#include "tray/tray_commands.h"
#include "tray/tray_settings.h"

class QDialog;
class QMenu;
class QSystemTrayIcon;
class TrayRebootDialog;
class TrayStatusWindow;

struct TrayApp {
  std::string szDir;            // the program's directory: Agent.ini, kstsvc
  TraySettings settings;
  bool bIconShown = false;      // counts as shown (from ShowAgentUI at start, then 2 and 3)
  bool bAddIconFailed = false;  // then the status window is the way in, and closing it ends
  bool bServiceRunning = false;
  bool bQuitting = false;

  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
  TrayStatusWindow* status = nullptr;
  QPointer<QDialog> info;       // open information dialog
  std::vector<QPointer<TrayRebootDialog>> reboots;
  QTimer timer;
  EndpointHandle endpoint;

  // Seams the tests replace: whether a notification area exists, the save dialog, and the
  // end of the program (by default the end of the event loop with code 0).
  std::function<bool()> pfnTrayAvailable;
  std::function<QString(const QString& title, const QString& dir, const QString& filter,
                        const QString& ext)> pfnAskSavePath;
  std::function<void()> pfnQuit;
};

// Builds the program's objects (timer, icon, menu, status window, endpoint), adds the icon
// when ShowAgentUI is set, and tells the service that a user logged on (message 10).
void trayapp_Create(TrayApp& app, const std::string& dir);
// Releases what trayapp_Create made, removing the icon when it counts as shown.
void trayapp_Destroy(TrayApp& app);

void trayapp_Command(TrayApp& app, int nCommand);
// The status window's buttons and frame (controls 2 to 9 and 1021).
void trayapp_StatusCommand(TrayApp& app, int nControl);
// The timer's work: refresh a visible status window, take every waiting service message.
void trayapp_Tick(TrayApp& app);
// Acts on one message from the service.
void trayapp_HandleMessage(TrayApp& app, uint32_t nNumber, const QString& text);
void trayapp_Refresh(TrayApp& app);
void trayapp_AddIcon(TrayApp& app);
void trayapp_RemoveIcon(TrayApp& app);
// Writes the log list to path (the save command after its dialog); false when it cannot.
bool trayapp_SaveLogTo(TrayApp& app, const QString& path);
