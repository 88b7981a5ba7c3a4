// Access lists on Windows: the protected DACL the entries make, what a new folder inside
// inherits, refusals, and the rule that stands for the sticky bit. The texts are SDDL.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/acl.h"
#include "platform/win32/syscall_table.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring w = std::wstring(base) + L"kst-acl-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetTickCount64());
    CreateDirectoryW(w.c_str(), nullptr);
    path = psys_Utf8(w);
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  ~TempDir() {
    RemoveDirectoryW(psys_WidePath(path + "/sub").c_str());
    RemoveDirectoryW(psys_WidePath(path).c_str());
  }
};

// Wine keeps no security descriptor of a file: it turns the list into the Unix mode bits and
// describes those, so only Everyone's entry (the "other" bits) reads back as it was set.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string Describe(const std::string& path) {
  std::string text;
  EXPECT_EQ(pacl_Describe(path, &text), KST_OK) << path;
  return text;
}

TEST(AclWin32Test, TheEntriesBecomeTheWholeProtectedListThatNewFoldersInherit) {
  TempDir d;
  KstStatus st = pacl_SetDirectoryAccess(
      d.path, {{PAclAccount::Administrators, "", PAclRight::Full}, {PAclAccount::Everyone, "", PAclRight::Read}});
  if (st == KST_E_NOT_SUPPORTED) GTEST_SKIP() << "the volume keeps no access lists";
  ASSERT_EQ(st, KST_OK);
  if (UnderWine()) {
    std::string text = Describe(d.path);
    EXPECT_NE(text.find("(A;OICI;0x1200a9;;;WD)"), std::string::npos) << text;
    GTEST_SKIP() << "Wine keeps the mode bits only: " << text;
  }
  EXPECT_EQ(Describe(d.path), "D:P(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)");
  ASSERT_TRUE(CreateDirectoryW(psys_WidePath(d.path + "/sub").c_str(), nullptr));
  EXPECT_EQ(Describe(d.path + "/sub"), "D:(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;WD)");
}

TEST(AclWin32Test, AnAccountNamedTwiceKeepsItsFirstRight) {
  TempDir d;
  KstStatus st = pacl_SetDirectoryAccess(d.path, {{PAclAccount::Everyone, "", PAclRight::Write},
                                                  {PAclAccount::Everyone, "", PAclRight::Full},
                                                  {PAclAccount::CurrentUser, "", PAclRight::Full}});
  if (st == KST_E_NOT_SUPPORTED) GTEST_SKIP() << "the volume keeps no access lists";
  ASSERT_EQ(st, KST_OK);
  if (UnderWine()) GTEST_SKIP() << "Wine keeps the mode bits only";
  std::string text = Describe(d.path);
  EXPECT_EQ(text.rfind("D:P(A;OICI;FW;;;WD)(A;OICI;FA;;;S-1-5-", 0), 0u) << text;
}

TEST(AclWin32Test, UnknownAccountsAndMissingDirectoriesAreRefused) {
  TempDir d;
  EXPECT_EQ(pacl_SetDirectoryAccess(d.path, {{PAclAccount::Named, "no-such-account-kst", PAclRight::Full}}),
            KST_E_NOT_FOUND);
  EXPECT_EQ(pacl_SetDirectoryAccess(d.path + "/missing", {}), KST_E_NOT_FOUND);
  std::string text;
  EXPECT_EQ(pacl_Describe(d.path + "/missing", &text), KST_E_NOT_FOUND);
  EXPECT_EQ(pacl_SetSticky(d.path + "/missing"), KST_E_NOT_FOUND);
}

TEST(AclWin32Test, InAStickyFolderEveryoneAddsButOnlyTheCreatorDeletes) {
  TempDir d;
  KstStatus st = pacl_SetDirectoryAccess(
      d.path, {{PAclAccount::Administrators, "", PAclRight::Full}, {PAclAccount::Everyone, "", PAclRight::Full}});
  if (st == KST_E_NOT_SUPPORTED) GTEST_SKIP() << "the volume keeps no access lists";
  ASSERT_EQ(st, KST_OK);
  ASSERT_EQ(pacl_SetSticky(d.path), KST_OK);
  if (UnderWine()) GTEST_SKIP() << "Wine keeps the mode bits only";
  // Everyone: read, execute, add file (0x2) and add folder (0x4) on the folder itself, read on
  // what is made inside; never delete-child (0x40).
  EXPECT_EQ(Describe(d.path), "D:P(A;OICI;FA;;;BA)(A;;0x1200af;;;WD)(A;OICIIO;0x1200a9;;;WD)(A;OICIIO;FA;;;CO)");
  // A second call gives the same list.
  ASSERT_EQ(pacl_SetSticky(d.path), KST_OK);
  EXPECT_EQ(Describe(d.path), "D:P(A;OICI;FA;;;BA)(A;;0x1200af;;;WD)(A;OICIIO;0x1200a9;;;WD)(A;OICIIO;FA;;;CO)");
}

}  // namespace
