/*
 * Answers version and help requests before the agent is entered, and words the note for an ignored
 * argument. One table of command words feeds both the full usage text and the lookup of the single
 * word that help was asked for. The functions only write to the stream they are given; acting on a
 * command word is left to the caller.
 */
#include "service/core/service_cli.h"

#include <string>
#include <string_view>

#include "common/build_info.h"
#include "common/cli.h"
#include "common/text.h"

namespace {

struct Word {
  const char* szName;
  const char* szHelp;
};

const Word kWords[] = {
    {"install", "write the unit qrvmagent32.service and tell the service manager (root)"},
    {"remove", "stop the service and remove its unit (root)"},
    {"runasexe", "run the agent as a plain program in the foreground, without the service manager"},
};

constexpr const char* kTail =
    "A command word begins with \"-\" or \"/\", in any case. Without one the agent runs as the\n"
    "service under the service manager (where systemd runs), else as a plain program. Any other\n"
    "word is ignored, with a note on standard error.\n"
    "Exit code: 1 when an agent is already running (nothing else is done), else 0.\n";

std::string Usage() {
  std::string s = "usage: kstsvc [-install | -remove | -runasexe]\n";
  for (const auto& w : kWords) {
    std::string line = std::string("  -") + w.szName;
    // Pads to the column where the two option lines below start their text: "  -install" has 10
    // characters and gains 4 spaces. A word over 11 characters would be cut here.
    line.resize(14, ' ');
    s += line + w.szHelp + "\n";
  }
  s += "  --version   the version and source revision of this build\n";
  s += "  --help      this text; -WORD --help for one command word\n";
  return s + kTail;
}

// Strips exactly one prefix character, so "/INSTALL" matches, while "--install" leaves "-install"
// and gives null.
const Word* FindWord(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return nullptr;
  std::wstring w = text_Utf8ToWide(std::string(arg.substr(1)));
  for (const auto& word : kWords) {
    if (text_EqualNoCase(w, text_Utf8ToWide(word.szName))) return &word;
  }
  return nullptr;
}

}  // namespace

bool service_AnswerCommandLine(int argc, char** argv, std::ostream& out) {
  if (argc < 2) return false;
  if (cli_IsVersion(argv[1])) {
    out << cli_VersionText("kstsvc", build_Version(), build_Revision());
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    // Help counts in any position, but the word it explains is looked up only in argv[1].
    if (!cli_IsHelp(argv[i])) continue;
    const Word* w = FindWord(argv[1]);
    if (w) out << "usage: kstsvc -" << w->szName << "\n" << w->szHelp << "\n";
    else out << Usage();
    return true;
  }
  return false;
}

void service_NoteIgnored(const char* word, std::ostream& err) {
  err << "kstsvc: ignored \"" << word << "\" (see kstsvc --help)\n";
}
