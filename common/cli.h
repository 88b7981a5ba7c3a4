// What every command-line program says the same way: its version line, a wrong argument with
// one line pointing at the help, and which words ask for help. No I/O: callers print the texts.
#pragma once
#include <string>
#include <string_view>

// "kstctl 2.0.0.0 (revision 44171a2b3c4d)\n"
std::string cli_VersionText(std::string_view program, std::string_view version,
                            std::string_view revision);

// "kstctl: unknown option --jsn for status\nRun 'kstctl status --help' for its usage.\n"; an
// empty verb points at the program's own --help.
std::string cli_WrongArgument(std::string_view program, std::string_view verb,
                              std::string_view problem);

bool cli_IsHelp(std::string_view arg);     // --help, -h
bool cli_IsVersion(std::string_view arg);  // --version
