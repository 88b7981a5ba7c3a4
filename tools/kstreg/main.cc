// kstreg: the machine registry tool.
#include <iostream>

#include "tools/kstreg/kstreg_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kstreg_Run(args, std::cin, std::cout, std::cerr);
}
