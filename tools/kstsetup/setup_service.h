// The installer's service and autostart operations: the agent's systemd unit (written by the
// target's own `kstsvc -install`, then enabled and started through the service manager's
// program, never a shell), the push-install unit, and the XDG autostart entries that stand
// for the Run key's "QrvmAgent_UI" and "QrvmAgent_Service".
#pragma once
#include <string>
#include <vector>

#include "tools/kstsetup/setup_settings.h"

// The unit's ActiveState through "systemctl show"; empty when the manager cannot tell.
std::string setup_ServiceState(const SetupSettings& s, const std::string& unit);
bool setup_ServiceExists(const SetupSettings& s, const std::string& unit);
// Sends the stop control; true when the unit then reports that it has stopped (checked every
// second while it stops, at most 10 times).
bool setup_StopService(const SetupSettings& s, const std::string& unit);
// Disables the unit, deletes its file and reloads the manager. true when no unit file is left.
bool setup_DeleteService(const SetupSettings& s, const std::string& unit);
// Runs "<kstsvc> -install" (the unit the agent writes for itself), then enables the unit.
// true when the unit file exists and the manager enabled it.
bool setup_CreateService(const SetupSettings& s, const std::string& kstsvcPath);
bool setup_StartService(const SetupSettings& s, const std::string& unit);

// Runs argv without a shell, at most 60 s; true when it ended with code 0.
bool setup_RunProgram(const std::vector<std::string>& argv);
// Starts a program by its path and leaves it running on its own.
bool setup_StartDetached(const std::string& path, const std::vector<std::string>& args = {});

// The autostart entry "<autostart dir>/<name>.desktop" that starts `program` at every logon.
// bCreateDir: make the directory when it is missing (the NT family only opens it).
bool setup_WriteAutostart(const SetupSettings& s, const std::string& name, const std::string& program,
                          const std::string& templateFile, bool bCreateDir);
void setup_DeleteAutostart(const SetupSettings& s, const std::string& name);
std::string setup_AutostartPath(const SetupSettings& s, const std::string& name);

// Runs a command line of a setting (split by the command-line rules, no shell); true when it
// ended with code 0.
bool setup_RunCommandLine(const std::string& cmdline);
