// Where the agent lives: the directory of the running program and the runtime directory.
#pragma once
#include <string>

// The running program's directory (no trailing "/"); a test may name another.
std::string agent_ProgramDir();
void agent_SetProgramDirForTest(const std::string& dir);
