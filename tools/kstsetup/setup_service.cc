/*
 * Drives the service manager and other programs by argument lists, and writes or deletes autostart
 * entries. Whether a unit exists is judged by its file in the unit directory, while its state is
 * asked of the manager. The steps do not call each other: a unit has to be created before it is
 * started, and deleting one does not stop it first. Autostart entries are found again by name
 * alone, so writing and deleting must use the same name.
 */
#include "tools/kstsetup/setup_service.h"

#include "common/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/thread.h"

namespace {

// The limit holds for one command, not for one operation: setup_DeleteService runs two and may
// take up to 120 s.
constexpr uint32_t kCommandWaitMs = 60000;

// An empty state counts as stopped, so when the manager cannot tell, setup_StopService returns
// true without sending a stop.
bool IsStopped(const std::string& state) {
  return state.empty() || state == "inactive" || state == "failed";
}

// An Exec value as desktop entries quote it: in double quotes, with the characters that the
// quoting gives a meaning escaped.
std::string QuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // The value is unescaped twice, first as a desktop entry string and then as a quoted argument,
    // so a$b has to be written a\\$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';  // a field code otherwise
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool setup_RunProgram(const std::vector<std::string>& argv) {
  std::string out;
  int code = -1;
  return psvc_RunCapture(argv, kCommandWaitMs, &out, &code) == KST_OK && code == 0;
}

bool setup_StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::wstring> all = {text_Utf8ToWide(path)};
  for (const auto& a : args) all.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  if (pproc_BuildCommandLine(all, &cmd) != KST_OK) return false;
  PStartOptions opt;
  opt.bHidden = true;
  PProcess p;
  if (pproc_Start(cmd, opt, &p) != KST_OK) return false;
  // Gives up the handle without waiting: true means that the program was started, not that it
  // succeeded.
  pproc_Close(p);
  return true;
}

std::string setup_ServiceState(const SetupSettings& s, const std::string& unit) {
  std::string out;
  int code = -1;
  if (psvc_RunCapture({s.szSystemctl, "show", "-p", "ActiveState", unit}, kCommandWaitMs, &out, &code) != KST_OK ||
      code != 0)
    return "";
  std::string_view v = text_Trim(std::string_view(out));
  // The prefix is 12 characters long, so "ActiveState=inactive" and its newline become "inactive".
  if (v.rfind("ActiveState=", 0) == 0) v.remove_prefix(12);
  return std::string(v);
}

bool setup_ServiceExists(const SetupSettings& s, const std::string& unit) {
  return pfile_Exists(s.szUnitDir + "/" + unit);
}

bool setup_StopService(const SetupSettings& s, const std::string& unit) {
  if (IsStopped(setup_ServiceState(s, unit))) return true;
  // With --no-block systemctl returns once the stop is queued; the waiting is done by the loop
  // below, in ten rounds of one second plus the time of each query.
  if (!setup_RunProgram({s.szSystemctl, "stop", "--no-block", unit})) return false;
  std::string state;
  for (int i = 0; i < 10; ++i) {
    pthr_SleepMs(1000);
    state = setup_ServiceState(s, unit);
    // "active" also keeps the loop going, because the queued stop may not have begun yet. A unit
    // still "deactivating" after the tenth round gives false.
    if (state != "deactivating" && state != "active") break;
  }
  return IsStopped(state);
}

bool setup_DeleteService(const SetupSettings& s, const std::string& unit) {
  std::string path = s.szUnitDir + "/" + unit;
  if (!pfile_Exists(path)) return true;
  // Disabling comes before the delete, while systemctl can still find the unit file whose
  // enablement links it removes.
  kst_ignore(setup_RunProgram({s.szSystemctl, "disable", unit}) ? KST_OK : KST_E_FAIL,
             "a unit that was never enabled cannot be disabled; the file goes all the same");
  if (pfile_Delete(path) != KST_OK) return false;
  kst_ignore(setup_RunProgram({s.szSystemctl, "daemon-reload"}) ? KST_OK : KST_E_FAIL,
             "the file is gone: the manager forgets the unit at its next reload");
  return true;
}

bool setup_CreateService(const SetupSettings& s, const std::string& kstsvcPath) {
  if (!pfile_IsDirectory(s.szUnitDir)) return false;
  // kstsvc reports its own failures to the journal and ends with 0: the unit file tells.
  kst_ignore(setup_RunProgram({kstsvcPath, "-install"}) ? KST_OK : KST_E_FAIL, "judged by the unit file below");
  if (!setup_ServiceExists(s, SETUP_AGENT_UNIT)) return false;
  return setup_RunProgram({s.szSystemctl, "enable", SETUP_AGENT_UNIT});
}

bool setup_StartService(const SetupSettings& s, const std::string& unit) {
  return setup_RunProgram({s.szSystemctl, "start", unit});
}

std::string setup_AutostartPath(const SetupSettings& s, const std::string& name) {
  return s.szAutostartDir + "/" + name + ".desktop";
}

bool setup_WriteAutostart(const SetupSettings& s, const std::string& name, const std::string& program,
                          const std::string& templateFile, bool bCreateDir) {
  if (!pfile_IsDirectory(s.szAutostartDir)) {
    if (!bCreateDir || pfile_CreateDirs(s.szAutostartDir) != KST_OK) return false;
  }
  std::string tmpl;
  // A template that is not named, cannot be read or lacks the [Desktop Entry] group is replaced by
  // a built-in one, so a bad template does not fail the call.
  if (templateFile.empty() || pfile_ReadAll(templateFile, &tmpl) != KST_OK || tmpl.find("[Desktop Entry]") == std::string::npos)
    tmpl = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name +
           "\nExec=\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  // The template's Exec names the default place; the entry names the program where it is.
  std::string text;
  size_t pos = 0;
  bool bExec = false;
  while (pos < tmpl.size()) {
    size_t nl = tmpl.find('\n', pos);
    std::string line = tmpl.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? tmpl.size() : nl + 1;
    if (line.rfind("Exec=", 0) == 0) {
      line = "Exec=" + QuoteExec(program);
      bExec = true;
    }
    text += line + "\n";
  }
  // Only a template without an Exec line gets here; the built-in text has an empty one that the
  // loop has already filled.
  if (!bExec) text += "Exec=" + QuoteExec(program) + "\n";
  return pfile_ReplaceAtomic(setup_AutostartPath(s, name), text) == KST_OK;
}

void setup_DeleteAutostart(const SetupSettings& s, const std::string& name) {
  kst_ignore(pfile_Delete(setup_AutostartPath(s, name)), "a missing entry is what removal wants");
}

bool setup_RunCommandLine(const std::string& cmdline) {
  std::vector<std::string> argv;
  for (const std::wstring& a : pproc_SplitCommandLine(text_Utf8ToWide(cmdline))) argv.push_back(text_WideToUtf8(a));
  // A line that splits into no arguments counts as failed, and nothing is run.
  return !argv.empty() && setup_RunProgram(argv);
}
