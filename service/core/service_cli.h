// What kstsvc answers on its command line without entering the agent: --version, --help (also
// after a command word, so "kstsvc -install --help" installs nothing), and a note on standard
// error for each word it ignores. The command words, their effect and the exit codes stay as
// the program entry has them (service_entry.cc).
#pragma once
#include <ostream>

// True when the command line asked for the version or help: it is printed on `out` and the
// program ends with exit code 0.
bool service_AnswerCommandLine(int argc, char** argv, std::ostream& out);

// One line on `err`: the word is ignored (unknown command word, or a word after the command).
void service_NoteIgnored(const char* word, std::ostream& err);
