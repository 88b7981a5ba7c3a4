// Bounds on items, files, packages and entry counts, and streams that lie about sizes.
#include "libs/spipe/package_test_util.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// An empty value removes the variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // On Windows an empty value passed to _putenv_s already deletes the variable, so no separate
  // branch is needed.
  _putenv_s(name, value);
#else
  // POSIX setenv with an empty value would leave the variable defined but empty, hence the
  // separate unsetenv; the 1 overwrites an existing value.
  if (*value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// Bounds small enough to hit with a few bytes. Four entries of up to 64 bytes could exceed 100, so
// the package total can be reached on its own.
SpkgLimits Small() {
  SpkgLimits l;
  l.nMaxItemBytes = 16;
  l.nMaxFileBytes = 64;
  l.nMaxPackageBytes = 100;
  l.nMaxEntries = 4;
  return l;
}

TEST_F(PackageTest, OverLimitEntriesAreRefusedWhenAdded) {
  SpkgPackagePtr p = NewPackage(Small());
  const std::string big(65, 'f');
  fs::path bigFile = WriteFile("big", big);
  // The length argument counts the terminating zero: 18 means 17 value bytes, one over the limit,
  // while 17 on the next line means exactly 16, which is allowed.
  EXPECT_EQ(qvSPKG_SetInfoA(p.get(), "Item", std::string(17, 'v').c_str(), 18), KST_E_INVALID_ARG);
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "Item", std::string(16, 'v').c_str(), 17), KST_OK);
  EXPECT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), big.size(), "b", 0), KST_E_INVALID_ARG);
  EXPECT_EQ(qvSPKG_AddFileA(p.get(), "b", bigFile.string().c_str(), 0), KST_E_INVALID_ARG);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), 64, "b1", 0), KST_OK);  // 80 of 100 used
  // 21 bytes are well under the file limit but more than the 20 left in the package. The refused
  // add must not reserve its name, since "b2" is used again next.
  EXPECT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), 21, "b2", 0), KST_E_INVALID_ARG);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), 20, "b2", 0), KST_OK);  // package full
  EXPECT_EQ(qvSPKG_AddBufferA(p.get(), big.data(), 1, "b3", 0), KST_E_INVALID_ARG);
  // Zero bytes still fit a full package, so after this only the entry count (one item, three
  // files) can refuse "b4".
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), nullptr, 0, "b3", 0), KST_OK);  // the fourth entry
  EXPECT_EQ(qvSPKG_AddBufferA(p.get(), nullptr, 0, "b4", 0), KST_E_INVALID_ARG);
  // Replacing a value counts only the new one.
  EXPECT_EQ(qvSPKG_SetInfoA(p.get(), "item", "short", 6), KST_OK);
  std::vector<SpkgFileEntry> files;
  ASSERT_EQ(qvSPKG_ListFiles(p.get(), &files), KST_OK);
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(PackageTest, OverLimitPackagesAreRefusedWhenRead) {
  struct Case { const char* what; SpkgLimits limits; };
  // Each set of limits tightens a single bound, so each case tests that bound alone: a 9-byte
  // value against 8, a 1001-byte file against 1000, 9 + 1001 + 600 = 1610 bytes against 1500, and
  // three entries against two.
  SpkgLimits item = SpkgLimits(), file = item, total = item, count = item;
  item.nMaxItemBytes = 8;
  file.nMaxFileBytes = 1000;
  total.nMaxPackageBytes = 1500;
  count.nMaxEntries = 2;
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_SetInfoA(p.get(), "Item", "nine char", 10), KST_OK);
  const std::string content(1001, 'c');
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), content.size(), "one", 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), content.data(), 600, "two", 0), KST_OK);
  const std::string wire = Serialise(p.get());
  for (const Case& c : {Case{"item", item}, Case{"file", file}, Case{"package", total}, Case{"count", count}}) {
    EXPECT_EQ(Parse(wire, nullptr, nullptr, c.limits), KST_E_CORRUPT) << c.what;
    EXPECT_EQ(CountFiles(Spool()), 0u) << c.what;
  }
  // The control: the same bytes parse without a tightened limit, so the refusals above come from
  // the limits.
  EXPECT_EQ(Parse(wire, nullptr), KST_OK);
}

TEST_F(PackageTest, StreamsThatLieAboutSizesAreRefused) {
  const std::string le0 = WireBuilder::Le(0, 4);
  struct Case { const char* what; std::string wire; };
  // Raw records spell out the file record byte, a two-byte name length, name, flags, size, then
  // chunks of method, raw size and stored size. The literal is split before "f" because \x00f
  // would read as one escape, and the explicit length 4 keeps the embedded zero. The oversized
  // chunk claims 2 MiB against kChunk's 1 MiB, within a declared file size of 3 MiB.
  std::vector<Case> cases = {
      {"content longer than declared", WireBuilder().File("f", "abcdef", 0, 3).Finish(priv_.get())},
      {"content shorter than declared", WireBuilder().File("f", "abc", 0, 6).Finish(priv_.get())},
      {"unknown flag", WireBuilder().File("f", "abc", 4).Finish(priv_.get())},
      {"wrong counts", WireBuilder().File("f", "abc").Finish(priv_.get(), 0, 2)},
      {"duplicate item", WireBuilder().Info("A", "1").Info("a", "2").Finish(priv_.get())},
      {"zero in a value", WireBuilder().Info("A", std::string("x\0y", 3)).Finish(priv_.get())},
      {"unknown record", WireBuilder().Raw("\x07").Finish(priv_.get())},
      // A deflated chunk that claims more than it inflates to, and one that is not smaller.
      {"bad deflate", WireBuilder().Raw(std::string("\x02\x01\x00" "f", 4) + WireBuilder::Le(0, 4) +
                                        WireBuilder::Le(100, 8) + '\x01' + WireBuilder::Le(100, 4) +
                                        WireBuilder::Le(5, 4) + "xxxxx" + '\x00' + le0 + le0)
                          .Finish(priv_.get(), 0, 1)},
      {"oversized chunk", WireBuilder().Raw(std::string("\x02\x01\x00" "f", 4) + WireBuilder::Le(0, 4) +
                                            WireBuilder::Le(3u << 20, 8) + '\x00' +
                                            WireBuilder::Le(2u << 20, 4) + WireBuilder::Le(2u << 20, 4))
                              .Finish(priv_.get(), 0, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.wire, nullptr), KST_E_CORRUPT) << c.what;
    EXPECT_EQ(CountFiles(Spool()), 0u) << c.what;
  }
}

TEST(PackageLimits, SettingsOverrideDefaults) {
  SpkgLimits d;
  EXPECT_EQ(d.nMaxItemBytes, 1u << 20);
  EXPECT_EQ(d.nMaxFileBytes, uint64_t{4} << 30);
  EXPECT_EQ(d.nMaxPackageBytes, uint64_t{8} << 30);
  SetEnv("KST_SPKG_MAX_FILE_BYTES", "12345");
  SetEnv("KST_SPKG_MAX_ENTRIES", "not a number");
  SpkgLimits l = qvSPKG_LimitsFromSettings();
  // Cleared before the checks, so later tests in this process don't inherit the settings; l
  // already holds what was read.
  SetEnv("KST_SPKG_MAX_FILE_BYTES", "");
  SetEnv("KST_SPKG_MAX_ENTRIES", "");
  EXPECT_EQ(l.nMaxFileBytes, 12345u);
  // Text that is not a number leaves the default in place instead of becoming zero.
  EXPECT_EQ(l.nMaxEntries, d.nMaxEntries);
  EXPECT_EQ(l.nMaxItemBytes, d.nMaxItemBytes);
}

}  // namespace
