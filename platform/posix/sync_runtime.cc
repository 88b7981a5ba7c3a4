// POSIX backend of platform/runtime_dir.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/runtime_dir.h"

namespace {

// Chooses the runtime directory from the environment or a built-in default, rereading the
// environment on each call. prt_FindRuntimeDir only looks, and fills *out even when the directory
// is absent; the two getters create it through make_dirs and write *out only on success.
constexpr const char* kDefaultRuntimeDir = "/run/kstagent";

// mkdir -p; only a directory this call makes gets the mode set exactly (umask aside).
KstStatus make_dirs(const std::string& path, mode_t leafMode = 0755) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? KST_OK : KST_E_FAIL;
  size_t slash = path.find_last_of('/');
  // A slash at index 0 ends the recursion: "/run" has only the root above it.
  if (slash != std::string::npos && slash > 0) {
    // Parents get the default 0755, so a leafMode of 0700 applies to the last component alone.
    KstStatus s = make_dirs(path.substr(0, slash));
    if (kst_failed(s)) return s;
  }
  if (::mkdir(path.c_str(), leafMode) != 0) {
    if (errno == EEXIST) return KST_OK;
    return (errno == EACCES || errno == EPERM || errno == EROFS) ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  }
  ::chmod(path.c_str(), leafMode);
  return KST_OK;
}

std::string runtime_path() {
  const char* env = std::getenv("KST_RUNTIME_DIR");
  // A variable set to the empty string counts as unset.
  std::string dir = (env && *env) ? env : kDefaultRuntimeDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

KstStatus prt_FindRuntimeDir(std::string* out) {
  *out = runtime_path();
  struct stat st;
  return ::stat(out->c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? KST_OK : KST_E_NOT_FOUND;
}

KstStatus prt_GetRuntimeDir(std::string* out) {
  std::string dir = runtime_path();
  KstStatus s = make_dirs(dir);
  if (kst_failed(s)) return s;
  *out = dir;
  return KST_OK;
}

bool prt_IsValidObjectName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    // An embedded NUL would cut the name short once it is passed on as a C string.
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

KstStatus prt_GetScopeDir(PrtScope scope, std::string* out) {
  if (scope == PrtScope::Agent) return prt_GetRuntimeDir(out);
  std::string dir;
  const char* env = std::getenv("KST_USER_RUNTIME_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (env && *env) {
    dir = env;
  } else if (xdg && *xdg == '/') {
    dir = std::string(xdg) + "/kstagent";
  } else if (::geteuid() == 0) {
    // Root with neither variable usable shares the agent's directory; other accounts get
    // KST_E_NOT_FOUND.
    return prt_GetRuntimeDir(out);
  } else {
    return KST_E_NOT_FOUND;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  KstStatus s = make_dirs(dir, 0700);
  if (kst_failed(s)) return s;
  *out = dir;
  return KST_OK;
}
