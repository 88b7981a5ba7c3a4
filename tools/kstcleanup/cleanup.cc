/*
 * Either runs the configured reboot command or waits for a given process to end and then deletes a
 * directory if cleanup_ShouldDelete agrees. The installed path is read after the wait, so the
 * decision rests on what the installer left behind.
 */
#include "tools/kstcleanup/cleanup.h"

#include <cstdlib>
#include <iostream>

#include "platform/file.h"
#include "platform/process.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_cli.h"
#include "tools/kstsetup/setup_remove.h"
#include "tools/kstsetup/setup_service.h"
#include "tools/kstsetup/setup_settings.h"

namespace {

// An installer runs for minutes at most; a cleanup that waits longer gives up.
constexpr uint32_t kInstallerWaitMs = 30 * 60 * 1000;

}  // namespace

// The search from index 1 demands a second slash: "/opt" is refused here, while "/opt/agent" goes
// on to the two file checks.
bool cleanup_ShouldDelete(const std::string& dir, const std::string& installedNow) {
  return !dir.empty() && installedNow != dir && setup_IsUsableTarget(dir) && dir.find('/', 1) != std::string::npos &&
         pfile_Exists(dir + "/" + SETUP_REMOVED_MARK) && pfile_Exists(dir + "/Install.pkg");
}

int cleanup_Main(const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[1] == "/r" || args[1] == "-r")) {
    SetupSettings s = setup_ReadSettings();
    if (!setup_RunCommandLine(s.szRebootCommand)) {
      std::cerr << "kstcleanup: the reboot command failed: " << s.szRebootCommand << "\n";
      return 1;
    }
    return 0;
  }
  if (args.size() < 3 || args.size() > 4) {
    std::cerr << "usage: kstcleanup /r | kstcleanup PID DIR [MODULE]\n";
    return 2;
  }
  char* end = nullptr;
  long pid = strtol(args[1].c_str(), &end, 10);
  if (!end || *end || pid <= 0) {
    std::cerr << "kstcleanup: not a process id: " << args[1] << "\n";
    return 2;
  }
  std::string dir = args[2];
  // A wait that times out or fails ends with 0 and leaves the directory untouched, since the
  // installer may still be using it.
  if (pproc_WaitForId(static_cast<int>(pid), kInstallerWaitMs) != KST_OK) return 0;
  if (cleanup_ShouldDelete(dir, setup_ReadInstalledPath()))
    kst_ignore(pfile_DeleteTree(dir), "files in use stay, as their directory does");
  return 0;
}
