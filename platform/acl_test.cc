/*
 * Runs the directory access calls against real, freshly made directories under /tmp. Where a
 * change should succeed, the result is read back through pacl_Describe or stat; refusals are
 * judged by status alone. The two tests that read lists back skip themselves when the file system
 * keeps none.
 */
#include "platform/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char t[] = "/tmp/kst-acl-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { kst_ignore(pfile_DeleteTree(path), "test clean-up"); }
};

TEST(AclTest, ReplacesTheListAndTheDefaultsThatNewFilesInherit) {
  TempDir d;
  KstStatus st = pacl_SetDirectoryAccess(
      d.path, {{PAclAccount::Administrators, "", PAclRight::Full}, {PAclAccount::Everyone, "", PAclRight::Read}});
  if (st == KST_E_NOT_SUPPORTED) GTEST_SKIP() << "no access lists on /tmp";
  ASSERT_EQ(st, KST_OK);
  std::string text;
  ASSERT_EQ(pacl_Describe(d.path, &text), KST_OK);
  if (getuid() == 0) {
    // Compared only as root: root then owns the directory, so the administrators' right lands in
    // the owner class.
    EXPECT_EQ(text, "u::rwx,g::r-x,m::r-x,o::r-x,default:u::rwx,default:g::r-x,default:m::r-x,default:o::r-x");
  }
  // The default list, not the umask, decides what a new directory inside gets.
  std::string sub = d.path + "/sub";
  ASSERT_EQ(pfile_CreateDir(sub), KST_OK);
  ASSERT_EQ(pacl_Describe(sub, &text), KST_OK);
  EXPECT_NE(text.find("default:o::r-x"), std::string::npos) << text;
  struct stat s;
  ASSERT_EQ(stat(sub.c_str(), &s), 0);
  // With a mask present the group digit of st_mode shows the mask: rwx, r-x, r-x gives 0755.
  EXPECT_EQ(s.st_mode & 0777, 0755u);
}

TEST(AclTest, NamedAccountsGetEntriesAndTheMaskCoversThem) {
  TempDir d;
  KstStatus st = pacl_SetDirectoryAccess(d.path, {{PAclAccount::Named, "nobody", PAclRight::Write},
                                                  {PAclAccount::Everyone, "", PAclRight::Read},
                                                  {PAclAccount::Everyone, "", PAclRight::Full}});
  if (st == KST_E_NOT_SUPPORTED) GTEST_SKIP() << "no access lists on /tmp";
  ASSERT_EQ(st, KST_OK);
  std::string text;
  ASSERT_EQ(pacl_Describe(d.path, &text), KST_OK);
  EXPECT_NE(text.find("u:65534:-w-"), std::string::npos) << text;  // nobody
  // The mask is the union of the named entry and the group class: -w- with r-x gives rwx. A
  // narrower mask would cut the named account's right.
  EXPECT_NE(text.find("m::rwx"), std::string::npos) << text;
  EXPECT_NE(text.find(",o::r-x"), std::string::npos) << text;  // the first right for everyone holds
}

TEST(AclTest, UnknownAccountsAndMissingDirectoriesAreRefused) {
  TempDir d;
  EXPECT_EQ(pacl_SetDirectoryAccess(d.path, {{PAclAccount::Named, "no-such-account-kst", PAclRight::Full}}),
            KST_E_NOT_FOUND);
  // The list is empty, so only the path can cause this status.
  EXPECT_EQ(pacl_SetDirectoryAccess(d.path + "/missing", {}), KST_E_NOT_FOUND);
}

TEST(AclTest, StickyBitIsAddedToTheMode) {
  TempDir d;
  ASSERT_EQ(pacl_SetSticky(d.path), KST_OK);
  struct stat s;
  ASSERT_EQ(stat(d.path.c_str(), &s), 0);
  EXPECT_TRUE(s.st_mode & S_ISVTX);
}

}  // namespace
