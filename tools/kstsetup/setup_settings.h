// Where the installer touches the machine, each place a setting so that a test or a package
// build points it into a temporary root: the unit directory and the service manager's program,
// the autostart directory, the temporary directory, the reboot command, the default target.
// The registry (KST_REGISTRY) and the runtime directory (KST_RUNTIME_DIR) have their own.
#pragma once
#include <cstdint>
#include <string>

struct SetupSettings {
  std::string szUnitDir = "/etc/systemd/system";     // KST_UNIT_DIR
  std::string szSystemctl = "systemctl";             // KST_SYSTEMCTL
  std::string szAutostartDir = "/etc/xdg/autostart";  // KST_AUTOSTART_DIR
  std::string szTempDir = "/tmp";                    // TMPDIR
  std::string szRebootCommand = "systemctl reboot";  // KST_REBOOT_COMMAND
  std::string szDefaultTarget = "/opt/KSTAgent";     // KST_INSTALL_DIR
  // The fixed pauses between steps, in percent of their length (KST_SETUP_PAUSE_PERCENT):
  // scripted installs and tests that drive no window shorten them.
  uint32_t nPausePercent = 100;
  // The agent's service as the Windows service manager shows it (the systemd unit carries its
  // own, written by kstsvc).
  std::wstring szServiceDisplayName = L"QRV Management Agent Service";
  std::wstring szServiceDescription;
};

// The settings from the environment, defaults where a variable is unset or empty.
SetupSettings setup_ReadSettings();

// Sleeps ms scaled by the pause setting.
void setup_Pause(const SetupSettings& s, uint32_t ms);

// The unit file name of the agent's service and of the push-install service.
constexpr const char* SETUP_AGENT_UNIT = "qrvmagent32.service";
constexpr const char* SETUP_PUSH_UNIT = "qrvmservinst.service";
