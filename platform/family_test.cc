/*
 * Checks how the family is chosen: family_Decide gets its inputs straight from a table, while
 * family_IsNT is driven through the real KST_FAMILY variable.
 */
#include "platform/family.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

void SetSetting(const char* value) {
#if defined(_WIN32)
  _putenv_s("KST_FAMILY", value ? value : "");
#else
  if (value) setenv("KST_FAMILY", value, 1);
  else unsetenv("KST_FAMILY");
#endif
}

TEST(Family, SettingOverridesTheServiceManager) {
  struct Case { const char* setting; bool manager; bool nt; };
  // Unknown values such as "win95" and "nt4" fall back to the manager flag, so "nt4" does not pass
  // as "nt".
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"nt", false, true}, {"NT", false, true},
      {"9x", true, false},   {"9X", true, false},     {"", true, true},    {"win95", false, false},
      {"nt4", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(family_Decide(c.setting, c.manager), c.nt)
        << (c.setting ? c.setting : "(unset)") << " manager=" << c.manager;
}

TEST(Family, IsNTReadsTheSetting) {
  const char* old = std::getenv("KST_FAMILY");
  // Copied because changing the environment may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  SetSetting("9x");
  EXPECT_FALSE(family_IsNT());
  SetSetting("nt");
  EXPECT_TRUE(family_IsNT());
  SetSetting(old ? saved.c_str() : nullptr);
}

}  // namespace
