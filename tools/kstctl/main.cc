/*
 * Hands the command line, less the program name, to kstctl_Run.
 */
#include <iostream>

#include "tools/kstctl/kstctl_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kstctl_Run(args, std::cout, std::cerr);
}
