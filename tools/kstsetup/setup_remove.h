// Removing the agent: its programs asked to end (never killed), the service stopped and
// deleted, autostart entries and registrations taken away, its data deleted. The program
// files stay; the cleanup program deals with them once the installer has ended.
#pragma once
#include <string>

#include "tools/kstsetup/setup_settings.h"

constexpr const char* SETUP_SERVICE_WINDOW = "KSTSVCMainWndClass";
constexpr const char* SETUP_TRAY_WINDOW = "KSTAgent32Class";

// Removes the agent installed at dir (nothing when dir is empty or not a usable path). Every
// step is tried whatever the earlier ones gave; nothing is reported.
void setup_RemoveAgentAt(const SetupSettings& s, bool bNT, const std::string& dir);

// The mark remove mode leaves in the directory it emptied: the cleanup program deletes a
// marked directory once the installer has ended.
constexpr const char* SETUP_REMOVED_MARK = "kstsetup.removed";

// Remove mode: the agent at "Installed Path" with its data trees, then the whole agent key.
// The directory is marked when the removal ran from it (the agent's own uninstall command).
void setup_RemoveMode(const SetupSettings& s, bool bNT, const std::string& installerDir);

// Asks the endpoint of a window class to close and waits, at most 20 s, until it is gone.
void setup_CloseWindow(const std::string& className, bool bUserScope);

// Software IDs of a ";"-separated list, blanks around each trimmed, empty ones left out.
std::wstring setup_NextListItem(std::wstring_view* rest);

// The property files' rule: Props.ini with a section (other than "Policy") whose name holds
// "KstAgent1000" is kept as FullProps.ini; otherwise both files go.
void setup_SettlePropertyFiles(const std::string& dir);
