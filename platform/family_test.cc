#include "platform/family.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Family, SettingOverridesTheServiceManager) {
  struct Case { const char* setting; bool manager; bool nt; };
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
  std::string saved = old ? old : "";
  setenv("KST_FAMILY", "9x", 1);
  EXPECT_FALSE(family_IsNT());
  setenv("KST_FAMILY", "nt", 1);
  EXPECT_TRUE(family_IsNT());
  if (old) setenv("KST_FAMILY", saved.c_str(), 1);
  else unsetenv("KST_FAMILY");
}

}  // namespace
