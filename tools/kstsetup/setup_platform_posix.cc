#include "tools/kstsetup/setup_platform.h"

#include <string_view>

#include "tools/kstsetup/setup_settings.h"

namespace {
constexpr size_t kMaxExpanded = 520;
}

bool setup_IsUsableTarget(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.size() >= kMaxExpanded) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '`' || c == '$') return false;
  size_t i = 1;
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
