// The runtime directory on Windows: KST_RUNTIME_DIR, else "%ProgramData%\Kestrane\run" (the
// user scope: KST_USER_RUNTIME_DIR, else "%LOCALAPPDATA%\Kestrane\run"). Named kernel objects
// do not live in it; it only sets their namespace apart (sync_win32.cc).
#include <windows.h>

#include <cstdlib>

#include "platform/runtime_dir.h"
#include "platform/win32/syscall_table.h"

namespace {

// Works out the agent's or the user's runtime directory from environment variables and creates it
// when asked. An unset variable and an empty one count alike, so both lead to the fallback.
// prt_FindRuntimeDir only looks, while prt_GetRuntimeDir and prt_GetScopeDir create missing levels
// through make_dirs and set *out only on success.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

KstStatus make_dirs(const std::string& path) {
  if (path.empty()) return KST_E_FAIL;
  const std::wstring w = psys_WidePath(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? KST_OK : KST_E_FAIL;
  const size_t slash = path.find_last_of("/\\");
  // Parents are made first: for "C:/a/b" with nothing there, "C:/a" is created, then "C:/a/b". The
  // colon test ends the recursion at "C:/a", since "C:" is no directory to create.
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    KstStatus s = make_dirs(path.substr(0, slash));
    if (kst_failed(s)) return s;
  }
  if (::CreateDirectoryW(w.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return KST_OK;
  return ::GetLastError() == ERROR_ACCESS_DENIED ? KST_E_ACCESS_DENIED : KST_E_FAIL;
}

std::string agent_dir() {
  std::string dir = env_text("KST_RUNTIME_DIR");
  if (dir.empty()) {
    std::string base = env_text("ProgramData");
    dir = (base.empty() ? std::string("C:/ProgramData") : base) + "/Kestrane/run";
  }
  return dir;
}

bool is_dir(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(psys_WidePath(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a missing path
  // look like a directory.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

KstStatus prt_FindRuntimeDir(std::string* out) {
  *out = agent_dir();
  // *out holds the path even when the directory is missing.
  return is_dir(*out) ? KST_OK : KST_E_NOT_FOUND;
}

KstStatus prt_GetRuntimeDir(std::string* out) {
  const std::string dir = agent_dir();
  KstStatus s = make_dirs(dir);
  if (kst_failed(s)) return s;
  *out = dir;
  return KST_OK;
}

bool prt_IsValidObjectName(const std::string& name) {
  // A backslash would act as a namespace separator in a kernel object name, and a NUL would cut
  // the name short at c_str().
  return !name.empty() && name.size() <= 200 && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find('\\') == std::string::npos;
}

KstStatus prt_GetScopeDir(PrtScope scope, std::string* out) {
  if (scope == PrtScope::Agent) return prt_GetRuntimeDir(out);
  std::string dir = env_text("KST_USER_RUNTIME_DIR");
  if (dir.empty()) {
    const std::string base = env_text("LOCALAPPDATA");
    if (base.empty()) return KST_E_NOT_FOUND;
    dir = base + "/Kestrane/run";
  }
  KstStatus s = make_dirs(dir);
  if (kst_failed(s)) return s;
  *out = dir;
  return KST_OK;
}
