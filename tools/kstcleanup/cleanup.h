// kstcleanup: what is left after the installer. With "/r" it restarts the machine through the
// reboot command of the setting KST_REBOOT_COMMAND (default "systemctl reboot"). With the
// installer's command line (its process id, its directory, an optional module name) it waits
// for the installer to end and, when that installer removed the agent of that directory,
// deletes the directory with the program files that removal leaves.
#pragma once
#include <string>
#include <vector>

// The whole program: argv as given; the exit code (0 done, 1 the reboot command failed,
// 2 a command line it does not know).
int cleanup_Main(const std::vector<std::string>& args);

// The directory is deleted only when a removal marked it (setup_RemoveMode), no agent is
// installed there now, and it plainly is an agent directory.
bool cleanup_ShouldDelete(const std::string& dir, const std::string& installedNow);
