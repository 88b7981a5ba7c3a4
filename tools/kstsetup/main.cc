// kstsetup: installs, upgrades and removes the agent on this machine (docs/installer.md).
#include <iostream>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "tools/kstsetup/setup_run.h"

int main(int argc, char** argv) {
  // The program name stays at index 0 because the command-line parser starts reading at index 1.
  std::vector<std::string> args(argv, argv + argc);
  // Help and version count only as the sole argument, and the argc test also guards args[1]. In a
  // longer line such as "/install --help" the word goes on to setup_Main with the rest.
  if (argc == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << "usage: kstsetup /install [/installpath=DIR] [/showui=0|1] [/serverkey=FILE] [/siteinfo=FILE]\n"
                 "                [/user=NAME /domain=NAME /password=FORM] [/module=NAME]\n"
                 "       kstsetup /remove [/showui=0|1]\n"
                 "Installs the agent from this program's directory (its Install.pkg) or removes the\n"
                 "installed agent. Exit codes: 0 done, 1 not root, 2 a file not copied, 3 registry,\n"
                 "4 service not created, 5 service not started, 6 declined, 7 another installer runs,\n"
                 "8 no installer lock, 9 command line rejected. See docs/installer.md.\n";
    return 0;
  }
  if (argc == 2 && args[1] == "--version") {
    std::cout << "kstsetup " << build_Version() << "\n";
    return 0;
  }
  // Both branches above return before this call, so asking for help or the version starts no
  // installer work.
  return setup_Main(args);
}
