// kstctl's commands, as a function of the arguments and two streams, so tests can run it
// in-process. Exit codes: 0 success, 1 the agent is not running, 2 any other error, 3 the
// agent runs but its contact failed.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

constexpr int KSTCTL_OK = 0;
constexpr int KSTCTL_NOT_RUNNING = 1;
constexpr int KSTCTL_NOT_FOUND = 1;  // what was asked for is not there
constexpr int KSTCTL_ERROR = 2;
constexpr int KSTCTL_FAILING = 3;  // the agent runs, but its (last) contact failed

// args without the program name.
int kstctl_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The agent's status file as key=value pairs; empty when there is none.
std::map<std::string, std::string> kstctl_ReadStatus();
