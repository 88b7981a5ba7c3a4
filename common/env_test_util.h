// Setting and removing environment variables in tests, on every system (the Windows C
// run-time has no setenv; an empty value given to _putenv_s removes the variable).
#pragma once
#include <cstdlib>

inline void test_SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void test_UnsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}
