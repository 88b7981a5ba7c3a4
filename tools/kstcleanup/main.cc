// kstcleanup: restarts the machine (/r) or deals with the installer's directory once the
// installer has ended (docs/installer.md).
#include <string>
#include <vector>

#include "tools/kstcleanup/cleanup.h"

int main(int argc, char** argv) { return cleanup_Main(std::vector<std::string>(argv, argv + argc)); }
