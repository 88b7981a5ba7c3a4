// kstevent: reports one event to the agent for a script or program of this machine
// (kstevent --id N --severity N --text TEXT [--params TEXT] [--agent-dir DIR]). Exit codes:
// 0 the event file is in place, 1 no agent directory is known, 2 wrong usage or failure.
#pragma once
#include <ostream>
#include <string>
#include <vector>

int kstevent_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
