/*
 * Decides which paths may be targets, supplies the POSIX file names and default folders, and moves
 * the installer out of the agent's service unit when it was started inside it. For the move,
 * setup_RelaunchOutsideTheAgent reads this process's control groups, lets setup_InAgentUnit judge
 * them and starts the same program in a transient systemd scope. A marker argument makes that
 * second run go on instead of relaunching again.
 */
#include "tools/kstsetup/setup_platform.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/family.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/service.h"
#include "tools/kstsetup/setup_run.h"
#include "tools/kstsetup/setup_settings.h"
#include "tools/kstsetup/setup_ui.h"

namespace {
constexpr size_t kMaxExpanded = 520;

// Runs this program again inside a transient scope of the service manager, outside the
// agent's unit; false when that cannot be done (the installer then goes on where it is).
bool RunInOwnScope(const std::vector<std::string>& args, int* code) {
  std::string self = pproc_ProgramPath();
  if (self.empty()) return false;
  std::vector<std::string> argv = {"systemd-run", "--scope", "--quiet", "--collect", "--", self};
  // The first argument is skipped because self takes its place, so args must hold at least the
  // program's name.
  argv.insert(argv.end(), args.begin() + 1, args.end());
  argv.push_back(SETUP_IN_SCOPE_ARG);
  std::string out;
  if (psvc_RunCapture(argv, 60 * 60 * 1000, &out, code) != KST_OK) return false;
  // The output was captured, so it appears only after the scoped run has ended.
  std::cout << out << std::flush;
  return true;
}

}  // namespace

bool setup_IsUsableTarget(const std::string& path) {
  // The length must be 2 to 519, which shuts out the root "/" itself.
  if (path.size() < 2 || path[0] != '/' || path.size() >= kMaxExpanded) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '`' || c == '$') return false;
  size_t i = 1;
  // Walks the components between slashes. "/opt/x/" passes, since only its last part is empty,
  // while "/opt//x" and "/opt/../etc" fail.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view part(path.data() + i, j - i);
    if (part == "." || part == "..") return false;
    if (part.empty() && j != path.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string setup_NormalPath(const std::string& path) { return path; }

std::wstring setup_NativePath(const std::wstring& path) { return path; }

std::string setup_PathVariableDefault(const std::string& name) {
  if (name == "PROGRAM_FILES_DIR") return "/opt";
  if (name == "PROGRAM_FILES_COMMON_DIR") return "/usr/local";
  return "/";
}

std::string setup_ProgramFile(const std::string& name) { return name; }

std::string setup_LibraryFile(const std::string& name) { return name + ".so"; }

void setup_SystemDefaults(SetupSettings*) {}

bool setup_HasDisplay() {
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool setup_RelaunchOutsideTheAgent(const std::vector<std::string>& args, int* code) {
  if (std::find(args.begin(), args.end(), SETUP_IN_SCOPE_ARG) != args.end() || !family_IsNT()) return false;
  std::string cg;
  return pfile_ReadAll("/proc/self/cgroup", &cg) == KST_OK && setup_InAgentUnit(cg) && RunInOwnScope(args, code);
}
