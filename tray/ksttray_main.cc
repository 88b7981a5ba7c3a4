// ksttray: the agent's notification-area icon and status window for the desktop user.
#include <iostream>
#include <string_view>

#include "common/build_info.h"
#include "common/cli.h"
#include "platform/process.h"
#include "tray/tray_entry.h"

int main(int argc, char** argv) {
  // Version and help are answered before tray_Main is entered, so they work without a desktop
  // session and while another copy runs. The first of them on the command line wins; other
  // arguments are left to tray_Main.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (cli_IsVersion(a)) {
      std::cout << cli_VersionText("ksttray", build_Version(), build_Revision());
      return 0;
    }
    if (cli_IsHelp(a)) {
      std::cout << "Usage: ksttray\n"
                   "The Kestrane agent's notification-area icon and status window for the\n"
                   "desktop user. One copy runs per desktop session; a second ends with 1.\n"
                   "Settings: Agent.ini beside the program, KST_RUNTIME_DIR (the agent's\n"
                   "channel), KST_USER_RUNTIME_DIR (this program's own lock and endpoint,\n"
                   "default $XDG_RUNTIME_DIR/kstagent), KST_REGISTRY, KST_FAMILY, KST_SYSTEMCTL.\n";
      return 0;
    }
  }
  // The program's own directory is passed, not the working directory, because Agent.ini is looked
  // for beside the program.
  return tray_Main(argc, argv, pproc_ProgramDir());
}
