// The installer's paths and names on Windows: targets on a drive ("C:/KSTAgent"), "\" taken
// as "/" where a path comes in and given back where other programs read it, .exe and .dll
// files, the Windows directory's drive for the default target.
#include <cstdlib>
#include <string_view>

#include "tools/kstsetup/setup_platform.h"
#include "tools/kstsetup/setup_settings.h"
#include "tools/kstsetup/setup_ui.h"

namespace {

constexpr size_t kMaxExpanded = 520;

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The drive of an environment path ("C:\Windows": "C:"), else "C:".
std::string DriveOf(const char* variable) {
  const char* v = std::getenv(variable);
  if (v && IsDriveLetter(v[0]) && v[1] == ':') return std::string(v, 2);
  return "C:";
}

}  // namespace

bool setup_IsUsableTarget(const std::string& path) {
  if (path.size() < 4 || !IsDriveLetter(path[0]) || path[1] != ':' || path[2] != '/' || path.size() >= kMaxExpanded)
    return false;
  for (size_t k = 0; k < path.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(path[k]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|')
      return false;
    if (c == ':' && k != 1) return false;  // no streams, no second drive
  }
  size_t i = 3;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view part(path.data() + i, j - i);
    if (part == "." || part == "..") return false;
    // Trailing dots and blanks are dropped by the system: "a." would name "a".
    if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return false;
    if (part.empty() && j != path.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string setup_NormalPath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::wstring setup_NativePath(const std::wstring& path) {
  std::wstring out = path;
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

std::string setup_PathVariableDefault(const std::string& name) {
  if (name == "PROGRAM_FILES_DIR") return DriveOf("SystemRoot") + "/Program Files";
  if (name == "PROGRAM_FILES_COMMON_DIR") return DriveOf("SystemRoot") + "/Program Files/Common Files";
  return DriveOf("SystemRoot");
}

std::string setup_ProgramFile(const std::string& name) { return name + ".exe"; }

std::string setup_LibraryFile(const std::string& name) { return name + ".dll"; }

void setup_SystemDefaults(SetupSettings* s) {
  // The root of the Windows directory's drive followed by "KSTAgent".
  s->szDefaultTarget = DriveOf("SystemRoot") + "/KSTAgent";
  const char* temp = std::getenv("TEMP");
  s->szTempDir = temp && *temp ? setup_NormalPath(temp) : DriveOf("SystemRoot") + "/Windows/Temp";
  s->szRebootCommand = "shutdown.exe /r /t 0";
}

bool setup_RelaunchOutsideTheAgent(const std::vector<std::string>&, int*) { return false; }

// The user's logon shell shows every window of the session (no display server to ask).
bool setup_HasDisplay() { return true; }
