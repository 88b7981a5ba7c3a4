// The installer's Windows paths and names: which targets it accepts, the two path forms, the
// file names and the defaults taken from the Windows directory's drive.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/kstsetup/setup_platform.h"
#include "tools/kstsetup/setup_settings.h"

namespace {

// The table pairs each path with the verdict expected of it. A trailing slash is accepted
// ("C:/a/b/") while an empty part in the middle is not ("C:/a//b"), and "C:/" fails on length
// because at least one character must follow the root.
TEST(SetupPlatformWin32Test, TargetsAreAbsoluteOnADriveAndPlain) {
  const struct {
    const char* path;
    bool bUsable;
  } cases[] = {
      {"C:/KSTAgent", true},        {"d:/Program Files/KST Agent", true}, {"C:/a/b/", true},
      {"C:/", false},               {"C:", false},                         {"/opt/KSTAgent", false},
      {"KSTAgent", false},          {"C:KSTAgent", false},                 {"C:\\KSTAgent", false},
      {"C:/a/../b", false},         {"C:/a/./b", false},                   {"C:/a//b", false},
      {"C:/a:stream", false},       {"C:/a./b", false},                    {"C:/a /b", false},
      {"C:/x\"y", false},           {"C:/x*", false},                      {"//server/share/x", false},
      {"1:/x", false},              {"C:/a\tb", false},
  };
  // The path is printed on failure, since every row shares this one line.
  for (const auto& c : cases) EXPECT_EQ(setup_IsUsableTarget(c.path), c.bUsable) << c.path;
  // 3 + 600 = 603 characters reach past the limit of 520, so this plain name is refused for its
  // length alone.
  EXPECT_FALSE(setup_IsUsableTarget("C:/" + std::string(600, 'a')));
}

TEST(SetupPlatformWin32Test, PathsComeInWithSlashesAndGoOutWithBackslashes) {
  EXPECT_EQ(setup_NormalPath("C:\\Program Files\\KST"), "C:/Program Files/KST");
  // The target check refuses backslashes, so a path typed the Windows way has to pass through
  // setup_NormalPath first.
  EXPECT_TRUE(setup_IsUsableTarget(setup_NormalPath("C:\\KSTAgent")));
  EXPECT_EQ(setup_NativePath(L"C:/KSTAgent/kstself.dll"), L"C:\\KSTAgent\\kstself.dll");
  EXPECT_EQ(setup_ProgramFile("kstsvc"), "kstsvc.exe");
  EXPECT_EQ(setup_LibraryFile("kstself"), "kstself.dll");
}

TEST(SetupPlatformWin32Test, DefaultsFollowTheWindowsDirectorysDrive) {
  const char* old = std::getenv("SystemRoot");
  std::string keep = old ? old : "";
  _putenv_s("SystemRoot", "D:\\WINDOWS");
  SetupSettings s;
  setup_SystemDefaults(&s);
  EXPECT_EQ(s.szDefaultTarget, "D:/KSTAgent");
  // A name that is neither of the two program folder names falls through to the bare drive.
  EXPECT_EQ(setup_PathVariableDefault("SYSTEM_DRIVE"), "D:");
  EXPECT_EQ(setup_PathVariableDefault("PROGRAM_FILES_DIR"), "D:/Program Files");
  EXPECT_TRUE(setup_IsUsableTarget(s.szTempDir)) << s.szTempDir;
  // On Windows an empty value removes the variable, so one that was unset before is unset again.
  _putenv_s("SystemRoot", keep.c_str());
}

}  // namespace
