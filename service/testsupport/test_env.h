// What the service's tests need of the process environment and temporary folders, in one form
// for every system: environment variables set and removed, and a fresh folder of the test's own
// under the system's temporary folder ("/" separators).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

inline void test_SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}
inline void test_SetEnv(const char* name, const std::string& value) { test_SetEnv(name, value.c_str()); }
// A path's own text (on Windows a path's c_str() is wide).
inline void test_SetEnv(const char* name, const std::filesystem::path& value) {
  test_SetEnv(name, value.string().c_str());
}

inline void test_UnsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

// A new folder "<temp>/<prefix><unique>" (POSIX: below /tmp, as mkdtemp makes it, mode 0700);
// "" when none could be made.
inline std::string test_MakeTempDir(const std::string& prefix) {
#if defined(_WIN32)
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = base / (prefix + std::to_string(rd() % 100000000u));
    if (fs::create_directory(p, ec)) return p.generic_string();
  }
  return {};
#else
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
#endif
}

// The file names the build gives a shared library and a program ("agentres" KST_TEST_DLL).
#if defined(_WIN32)
#define KST_TEST_DLL ".dll"
#define KST_TEST_EXE ".exe"
#else
#define KST_TEST_DLL ".so"
#define KST_TEST_EXE ""
#endif
