// The kstreg command: reads and writes the machine registry from a command line. kstreg_Run
// holds all of it so that tests call it in-process; main() only passes argv and the streams.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

// Exit codes of kstreg.
constexpr int KSTREG_EXIT_OK = 0;
constexpr int KSTREG_EXIT_NOT_FOUND = 1;
constexpr int KSTREG_EXIT_ERROR = 2;  // usage or any other failure

// args: the command line without the program name. Messages go to err and name the key.
int kstreg_Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);
