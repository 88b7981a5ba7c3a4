/*
 * Adopts the environment's locale, then gives the arguments to kstevent_Run.
 */
#include <clocale>
#include <iostream>

#include "tools/kstevent/kstevent_cli.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  return kstevent_Run(args, std::cout, std::cerr);
}
