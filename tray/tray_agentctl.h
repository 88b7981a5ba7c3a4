// The agent as the tray program sees it: running while the service's window endpoint
// "KSTSVCMainWndClass" answers; started and stopped through the service manager on the NT
// family (the program KST_SYSTEMCTL, default "systemctl", with start or stop
// qrvmagent32.service) and, on the 95 family, by running kstsvc from the tray's own directory
// or sending message 9. Neither call waits for the agent: the next refresh shows its state.
#pragma once
#include <string>

#include "common/status.h"

constexpr const char* TRAY_SERVICE_WINDOW_CLASS = "KSTSVCMainWndClass";
constexpr const wchar_t* TRAY_SERVICE_UNIT = L"qrvmagent32.service";

bool trayagent_IsRunning();
KstStatus trayagent_Start(const std::string& programDir);
KstStatus trayagent_Stop();
