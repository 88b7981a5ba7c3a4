// kstevent's command line over the event writer of libs/evtinf.
#include "tools/kstevent/kstevent_cli.h"

#include <charconv>
#include <cstdint>

#include "common/build_info.h"
#include "common/cli.h"
#include "common/text.h"
#include "libs/evtinf/evtinf.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"

namespace {

constexpr const char* kHelp =
    "Usage: kstevent --id N --severity N --text TEXT [--params TEXT] [--agent-dir DIR]\n"
    "Reports one event to the Kestrane agent: writes it as an event file in the agent's event\n"
    "folder and wakes the agent's event trigger. The agent sends it to the management server\n"
    "within seconds when its policy enables the trigger, else with its next contact.\n"
    "  --id N          the event ID (a whole number)\n"
    "  --severity N    the severity (a whole number)\n"
    "  --text TEXT     the description\n"
    "  --params TEXT   the parameters text (default empty)\n"
    "  --agent-dir DIR the agent's directory (default: its registry entry, else this program's\n"
    "                  directory)\n"
    "Prints the event file's path. Exit codes: 0 written, 1 no agent directory known,\n"
    "2 wrong usage or the file could not be written.\n";

// The whole string must be one number in the range of int32_t: for "12x" the parse stops at the x,
// short of end, and fails. from_chars takes a leading minus but neither a plus sign nor leading
// spaces. A failed parse may still have changed *out, so callers must stop then, as both do.
bool ParseInt(const std::string& s, int32_t* out) {
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == end;
}

}  // namespace

int kstevent_Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  int32_t id = 0, severity = 0;
  bool bId = false, bSeverity = false, bText = false;
  std::string text, params, dir;
  // Arguments are handled strictly from left to right. Help or version ends the run at once,
  // whatever follows, but a wrong argument before it is reported first. An option given twice
  // keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (cli_IsHelp(a)) {
      out << kHelp;
      return 0;
    }
    if (cli_IsVersion(a)) {
      out << cli_VersionText("kstevent", build_Version(), build_Revision());
      return 0;
    }
    // Unknown names are refused before the check for a value, so a stray last word is reported as
    // unknown and not as lacking a value.
    const bool bValued = a == "--id" || a == "--severity" || a == "--text" || a == "--params" || a == "--agent-dir";
    if (!bValued) {
      err << cli_WrongArgument("kstevent", "", "unknown argument " + a);
      return 2;
    }
    if (i + 1 >= args.size()) {
      err << cli_WrongArgument("kstevent", "", a + " needs a value");
      return 2;
    }
    // The next argument is taken as the value whatever it looks like: after --text, "--help" is
    // the event's description.
    const std::string& v = args[++i];
    if (a == "--id") {
      // The assignment inside the test is meant: it records that the option was given and checks
      // the number in one step.
      if (!(bId = ParseInt(v, &id))) {
        err << cli_WrongArgument("kstevent", "", "--id takes a whole number, not " + v);
        return 2;
      }
    } else if (a == "--severity") {
      if (!(bSeverity = ParseInt(v, &severity))) {
        err << cli_WrongArgument("kstevent", "", "--severity takes a whole number, not " + v);
        return 2;
      }
    } else if (a == "--text") {
      text = v;
      bText = true;
    } else if (a == "--params") {
      params = v;
    } else {
      dir = v;
    }
  }
  // Separate flags are needed since 0 is a valid number and an empty --text counts as given.
  if (!bId || !bSeverity || !bText) {
    err << cli_WrongArgument("kstevent", "", "--id, --severity and --text are required");
    return 2;
  }
  std::string programDir;
  kst_ignore(pfile_GetProgramDir(&programDir), "without it only the given or registered directory counts");
  std::wstring path;
  const std::wstring wtext = StandardAtoU(text), wparams = StandardAtoU(params);
  // An empty dir means that --agent-dir was not given. The converted texts are held in locals
  // because the call takes plain pointers into them.
  const KstStatus st = evtinf_ReportEvent(StandardAtoU(dir), text_Utf8ToWide(programDir), id, severity,
                                          wtext.c_str(), wparams.c_str(), &path);
  // Handled before the general failure to give this case its own exit code, which lets a script
  // tell a missing agent from a failed write.
  if (st == KST_E_NOT_FOUND) {
    err << "kstevent: the agent's directory is not known; give it with --agent-dir\n";
    return 1;
  }
  if (kst_failed(st)) {
    err << "kstevent: the event could not be written\n";
    return 2;
  }
  out << text_WideToUtf8(path) << "\n";
  return 0;
}
