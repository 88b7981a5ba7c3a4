// The machine variables of this platform, the expansion of a whole file and the conversions of
// profile files between wide and 8-bit text.
#include "service/plugins/pathvar.h"

#include <cstdlib>

#include "service/plugins/plugin_test_env.h"
#include "service/testsupport/test_env.h"

using namespace plugin_test;

namespace {

class PathvarTest : public PluginTestEnv {};

TEST_F(PathvarTest, MachineValuesOfThisPlatform) {
  test_SetEnv("TEMP", "/var/tmp");
  // Drops values that an earlier test in this process may have fetched, so the TEMP set above is
  // the one read.
  pathvar_ResetMachineValues();
  struct Case {
    const char* name;
    size_t room;
    KstStatus status;
    std::string value;
  } cases[] = {
      {"SYSTEM_DRIVE", 260, KST_OK, "/"},   {"SYSTEM_ROOT", 260, KST_OK, "/"},
      {"SYSTEM_DIR", 260, KST_OK, "/usr/bin"}, {"PROGRAM_FILES_DIR", 260, KST_OK, "/opt"},
      {"PROGRAM_FILES_COMMON_DIR", 260, KST_OK, "/usr/local"}, {"TEMP_DIR", 260, KST_OK, "/var/tmp"},
      {"SYSTEM_DIR", 9, KST_OK, "/usr/bin"}, {"SYSTEM_DIR", 8, KST_E_FAIL, ""},
      {"KST_SURELY_UNSET_VARIABLE", 260, KST_E_FAIL, ""},
  };
  // "/usr/bin" with rooms of 9 and 8 tests both sides of the limit, where the terminator decides.
  // The failing cases also show that the output stays untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v;
    EXPECT_EQ(pathvar_GetMachineValue(c.name, &v, c.room), c.status);
    EXPECT_EQ(v, c.value);
  }
  // The name depends on the machine running the test, so it is just checked for not being empty.
  std::string host;
  EXPECT_EQ(pathvar_GetMachineValue("COMPUTER_NAME", &host, 260), KST_OK);
  EXPECT_FALSE(host.empty());
  // Fetched once: a later change of TEMP is seen only after a restart.
  test_SetEnv("TEMP", "/elsewhere");
  std::string temp;
  EXPECT_EQ(pathvar_GetMachineValue("TEMP_DIR", &temp, 260), KST_OK);
  EXPECT_EQ(temp, "/var/tmp");
  test_UnsetEnv("TEMP");
  // Without this the cached "/var/tmp" would remain for tests that run later in the process.
  pathvar_ResetMachineValues();
}

TEST_F(PathvarTest, AFileKeepsProductVariablesAndLosesMachineOnes) {
  const fs::path file = dir / "Policy.ini";
  // The unclosed name has to come last: a ">" anywhere after it would close it and swallow the
  // lines between. "Both" checks two names with nothing between them.
  std::ofstream(file) << "[A]\nRoot=<SYSTEM_ROOT>x\nDir=<SOFTWARE_INSTALLED_DIR>\nBoth=<SYSTEM_DIR><SYSTEM_ROOT>\n"
                         "Disk=<ALL_FIXED_DISKS>\nOpen=<SYSTEM_DIR\n";
  EXPECT_EQ(pathvar_ExpandFile(W(file)), KST_OK);
  EXPECT_EQ(ReadText(file), "[A]\nRoot=/x\nDir=<SOFTWARE_INSTALLED_DIR>\nBoth=/usr/bin/\n"
                            "Disk=<ALL_FIXED_DISKS>\nOpen=<SYSTEM_DIR\n");
  EXPECT_EQ(pathvar_ExpandFile(W(dir / "missing.ini")), KST_E_FAIL);
}

// Goes from 8-bit to wide and back and expects the same bytes, with two non-ASCII letters in the
// text to exercise the conversion.
TEST_F(PathvarTest, ProfileFilesBetweenWideAndEightBit) {
  const fs::path ansi = dir / "a.ini", wide = dir / "w.ini", back = dir / "b.ini";
  std::ofstream(ansi) << "[S]\nK=Gr\xc3\xbc\xc3\x9f" "e\n";
  ASSERT_EQ(profile_AnsiToUnicode(W(ansi), W(wide)), KST_OK);
  const std::string w = ReadText(wide);
  ASSERT_GE(w.size(), 2u);
  // The mark, then "[" as 5B 00, shows the low byte first. The length 4 is given because the
  // literal holds a zero byte.
  EXPECT_EQ(w.substr(0, 4), std::string("\xff\xfe[\0", 4));
  EXPECT_EQ(profile_AnsiToUnicode(W(wide), W(back)), KST_E_FAIL);  // has the mark already
  EXPECT_EQ(profile_UnicodeToAnsi(W(wide), W(back)), KST_OK);
  EXPECT_EQ(ReadText(back), ReadText(ansi));
  // An 8-bit source is left as it is.
  EXPECT_EQ(profile_UnicodeToAnsi(W(ansi), W(dir / "none.ini")), KST_OK);
  // KST_OK with no target file is the expected result for a source without the mark.
  EXPECT_FALSE(fs::exists(dir / "none.ini"));
  EXPECT_EQ(profile_UnicodeToAnsi(W(dir / "missing.ini"), W(back)), KST_E_FAIL);
}

}  // namespace
