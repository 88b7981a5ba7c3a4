// File names inside packages: the normal form, and that no bad name gets anything written.
#include "libs/spipe/package_test_util.h"

#include <string_view>

namespace fs = std::filesystem;

namespace {

const std::string kBadNames[] = {
    "../x", "/abs", "a/../b", "a\\..\\b", "", "a//b", std::string("nul\0inside", 10), "C:x",
    "a/", ".", "sub/./x", "...", "\\\\server\\share", "tab\there", std::string(260, 'n'),
    "bad\xC3(utf8"};

TEST(PackageNames, NormalFormAndRefusals) {
  struct Good { const char* in; const char* out; };
  for (const Good& g : {Good{"a", "a"}, Good{"sub\\deep\\f.txt", "sub/deep/f.txt"},
                        Good{"sub/mixed\\f", "sub/mixed/f"}, Good{".hidden", ".hidden"},
                        Good{"a..b", "a..b"}, Good{"\xC3\xA9t\xC3\xA9.ini", "\xC3\xA9t\xC3\xA9.ini"}}) {
    std::string out;
    EXPECT_EQ(qvSPKG_NormaliseName(g.in, &out), KST_OK) << g.in;
    EXPECT_EQ(out, g.out);
  }
  std::string longest(259, 'n');
  std::string out;
  EXPECT_EQ(qvSPKG_NormaliseName(longest, &out), KST_OK);
  for (const std::string& bad : kBadNames) {
    out = "untouched";
    EXPECT_EQ(qvSPKG_NormaliseName(bad, &out), KST_E_INVALID_ARG) << bad;
    EXPECT_EQ(out, "untouched");
  }
}

TEST_F(PackageTest, BadNamesAreRefusedOnAddingAndOnReading) {
  for (const std::string& bad : kBadNames) {
    SpkgPackagePtr p = NewPackage();
    if (bad.find('\0') == std::string::npos) {
      EXPECT_EQ(qvSPKG_AddBufferA(p.get(), "x", 1, bad.c_str(), 0), KST_E_INVALID_ARG) << bad;
    }

    // A signed package from a peer that carries the name after a good file: refused whole,
    // and nothing of it stays in the spool or reaches the target.
    if (bad.empty() || bad.size() > 259) continue;  // not even expressible on the wire
    std::string wire = WireBuilder().File("good.txt", "fine").File(bad, "evil").Finish(priv_.get());
    SpkgPackagePtr got;
    EXPECT_EQ(Parse(wire, &got), KST_E_CORRUPT) << bad;
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(CountFiles(Spool()), 0u) << bad;
  }
  // The wire carries names in their normal form only.
  std::string wire = WireBuilder().File("sub\\x", "data").Finish(priv_.get());
  EXPECT_EQ(Parse(wire, nullptr), KST_E_CORRUPT);
  // Clashing names from a peer are refused the same way.
  wire = WireBuilder().File("a/b", "1").File("A", "2").Finish(priv_.get());
  EXPECT_EQ(Parse(wire, nullptr), KST_E_CORRUPT);
  // And the crafted encoder agrees with the library on a good package.
  wire = WireBuilder().Info("PackageType", "AgentPing").File("sub/x", "data", SPKG_FILE_EVENT).Finish(priv_.get());
  SpkgPackagePtr got;
  ASSERT_EQ(Parse(wire, &got), KST_OK);
  std::string data;
  EXPECT_EQ(qvSPKG_ReadFile(got.get(), "sub/x", 10, &data), KST_OK);
  EXPECT_EQ(data, "data");
}

TEST_F(PackageTest, UnpackWritesNothingWhenAnyTargetIsUnsafe) {
  fs::path target = dir_ / "target";
  fs::path outside = dir_ / "outside";
  fs::create_directories(target / "folder");
  fs::create_directories(outside);
  WriteFile("target/plain", "a file");
#ifdef _WIN32
  const bool link = false;  // symbolic links need a privilege on Windows
#else
  const bool link = true;
  fs::create_directory_symlink(outside, target / "link");
#endif

  struct Case { const char* what; const char* name; };
  for (const Case& c : {Case{"through a symbolic link", "link/x.txt"},
                        Case{"over a folder", "folder"},
                        Case{"below a file", "plain/x.txt"}}) {
    if (!link && std::string_view(c.name).substr(0, 5) == "link/") continue;
    SpkgPackagePtr p = NewPackage();
    ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "1", 1, "first.txt", 0), KST_OK);
    ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "2", 1, "new/second.txt", 0), KST_OK);
    ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "3", 1, c.name, 0), KST_OK);
    EXPECT_TRUE(kst_failed(qvSPKG_UnpackA(p.get(), target.string(), 0))) << c.what;
    EXPECT_FALSE(fs::exists(target / "first.txt")) << c.what;
    EXPECT_FALSE(fs::exists(target / "new")) << c.what;
    EXPECT_EQ(CountFiles(outside), 0u) << c.what;
    EXPECT_EQ(CountFiles(target), link ? 3u : 2u) << c.what << ": folder, plain, link and no staging";
  }

  // A good package replaces files that are there.
  SpkgPackagePtr p = NewPackage();
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "new", 3, "plain", 0), KST_OK);
  ASSERT_EQ(qvSPKG_AddBufferA(p.get(), "in", 2, "folder/f", 0), KST_OK);
  EXPECT_EQ(qvSPKG_UnpackA(p.get(), target.string(), 1), KST_E_INVALID_ARG);
  ASSERT_EQ(qvSPKG_UnpackA(p.get(), target.string(), 0), KST_OK);
  EXPECT_EQ(ReadAll(target / "plain"), "new");
  EXPECT_EQ(ReadAll(target / "folder/f"), "in");
}

}  // namespace
