// kstserver's verbs (init, run, agents, send, ping): argument parsing, messages and exit codes
// 0 (done), 1 (failed), 2 (wrong usage).
#pragma once

int srv_Main(int argc, char** argv);
