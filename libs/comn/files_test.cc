/*
 * Exercises the file calls against a real directory tree on disk. The fixture gives each test its
 * own randomly named directory under the system's temporary one and removes it afterwards. Tests
 * name things relative to that directory: W turns such a name into the wide path the library
 * takes, while Put and Get write and read contents through standard streams, so results are
 * checked without the calls under test. Find runs a complete search, from first record to close,
 * and hands back the records by name.
 */
#include "libs/comn/files.h"
#include "libs/comn/qvcomn32.h"  // the umbrella header must compile on its own

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Removing entries needs write and search rights on the directory holding them. The call adds
    // owner rights to dir_ alone, not to the directories below it.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::wstring W(const std::string& rel) const { return (dir_ / rel).wstring(); }
  // Makes missing parent directories first, so a test can name a nested file directly. The stream
  // is a temporary, closed at the end of its statement, so the bytes are written out before the
  // next library call.
  void Put(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A missing file and an empty one both give "", so this cannot prove that a file exists.
  std::string Get(const std::string& rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every record of a search: name -> record.
  std::map<std::wstring, QrvmFindDataW> Find(const std::string& pattern) const {
    std::map<std::wstring, QrvmFindDataW> out;
    QrvmFindDataW r;
    QrvmFindHandle h = qrvmcomn_findfirstW(W(pattern).c_str(), &r);
    if (h == 0) return out;
    // The body runs before the first findnext because findfirst has already filled `r`; a plain
    // while loop would lose that entry.
    do {
      out[r.name] = r;
    } while (qrvmcomn_findnextW(h, &r));
    EXPECT_EQ(qrvmcomn_findclose(h), 0);
    return out;
  }
  fs::path dir_;
};

TEST_F(Files, MakeRecursiveDirectoryStopsAtTheLastSeparator) {
  struct Case {
    const char* path;
    std::vector<const char*> dirs;     // must exist afterwards
    std::vector<const char*> absent;   // must not
  } cases[] = {
      {"t1/a/b/c/", {"t1", "t1/a", "t1/a/b", "t1/a/b/c"}, {}},
      {"t2/a/b/f.txt", {"t2/a/b"}, {"t2/a/b/f.txt"}},
      {"t3/a//b//", {"t3/a/b"}, {}},
      {"t1/a/b/c/", {"t1/a/b/c"}, {}},  // existing: no failure
  };
  // Each path is cut at its last "/" and then stripped of trailing ones: "t3/a//b//" becomes
  // "t3/a//b/" and then "t3/a//b". The cases share one directory and run in order, so the last one
  // meets the tree the first one made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qrvmcomn_MakeRecursiveDirectoryW(W(c.path).c_str()), KST_OK);
    for (const char* d : c.dirs) EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;
    for (const char* d : c.absent) EXPECT_FALSE(fs::exists(dir_ / d)) << d;
  }
  // With no separator the call returns before it touches the file system. The name is relative to
  // the working directory, so the next check looks there and not under dir_.
  EXPECT_EQ(qrvmcomn_MakeRecursiveDirectoryW(L"no-separator"), KST_OK);
  EXPECT_FALSE(fs::exists("no-separator"));
  Put("blocker", "x");
  EXPECT_EQ(qrvmcomn_MakeRecursiveDirectoryW(W("blocker/sub/").c_str()), KST_E_EXISTS);
  EXPECT_EQ(qrvmcomn_MakeRecursiveDirectoryW(nullptr), KST_E_INVALID_ARG);
}

TEST_F(Files, FindByWildcardFillsTheRecord) {
  Put("s/a.ini", "12345");
  Put("s/B.INI", "");
  Put("s/c.txt", "x");
  Put("s/.hidden", "");
  fs::create_directories(dir_ / "s/sub.d");
  auto names = [](const std::map<std::wstring, QrvmFindDataW>& m) {
    std::set<std::wstring> s;
    for (const auto& [k, v] : m) s.insert(k);
    return s;
  };
  using S = std::set<std::wstring>;
  EXPECT_EQ(names(Find("s/*.ini")), (S{L"a.ini", L"B.INI"}));
  EXPECT_EQ(names(Find("s/?.TXT")), (S{L"c.txt"}));
  EXPECT_EQ(names(Find("s/*")), (S{L".", L"..", L".hidden", L"a.ini", L"B.INI", L"c.txt", L"sub.d"}));
  EXPECT_TRUE(Find("s/*.none").empty());
  EXPECT_TRUE(Find("missing/*").empty());

  // operator[] yields a zeroed record for a name that was not found, so the size of 5 and the
  // nonzero attribute bits below also prove that those entries are present.
  auto all = Find("s/*");
  EXPECT_EQ(all[L"a.ini"].size, 5u);
  EXPECT_EQ(all[L"a.ini"].attrib & QRVM_FILE_ATTR_DIRECTORY, 0u);
  EXPECT_NE(all[L"sub.d"].attrib & QRVM_FILE_ATTR_DIRECTORY, 0u);
  EXPECT_NE(all[L".hidden"].attrib & QRVM_FILE_ATTR_HIDDEN, 0u);
  auto now = std::time(nullptr);
  // The file was written moments ago; two minutes of slack allow for a slow run and coarse file
  // times.
  EXPECT_NEAR(static_cast<double>(all[L"a.ini"].time_write), static_cast<double>(now), 120.0);
}

TEST_F(Files, FindHandlesAreCheckedAndSizesDoNotWrap) {
  Put("big/huge.bin", "");
  // Cut to 32 bits, this size would read as 1 GiB + 7 = 1073741831; the record must show the
  // ceiling value instead.
  fs::resize_file(dir_ / "big/huge.bin", (5ull << 30) + 7);  // sparse: 5 GiB + 7 bytes
  QrvmFindDataW r;
  QrvmFindHandle h = qrvmcomn_findfirstW(W("big/huge.bin").c_str(), &r);
  ASSERT_NE(h, 0);
  EXPECT_EQ(r.size, 0xFFFFFFFFu);
  // A pattern without wildcards names one entry, so the search ends here. Reaching the end does
  // not close the handle, which is why the close below still gives 0.
  EXPECT_EQ(qrvmcomn_findnextW(h, &r), 0);
  EXPECT_EQ(qrvmcomn_findclose(h), 0);
  // A closed or made-up handle fails instead of touching freed memory.
  EXPECT_EQ(qrvmcomn_findnextW(h, &r), 0);
  EXPECT_EQ(qrvmcomn_findclose(h), -1);
  // Handle numbers count up from 1, so the few searches made here have not handed out this one.
  EXPECT_EQ(qrvmcomn_findclose(0x5eed), -1);
  EXPECT_EQ(qrvmcomn_findfirstW(nullptr, &r), 0);
}

TEST_F(Files, CopyReplacesOnlyWhenAsked) {
  Put("from.txt", "new");
  Put("to.txt", "old");
  EXPECT_EQ(qrvmcomn_copy_file(W("from.txt").c_str(), W("to.txt").c_str(), 0), KST_E_EXISTS);
  EXPECT_EQ(Get("to.txt"), "old");
  EXPECT_EQ(qrvmcomn_copy_file(W("from.txt").c_str(), W("to.txt").c_str(), 1), KST_OK);
  EXPECT_EQ(Get("to.txt"), "new");
  EXPECT_EQ(qrvmcomn_copy_file(W("from.txt").c_str(), W("fresh.txt").c_str(), 0), KST_OK);
  EXPECT_EQ(Get("fresh.txt"), "new");
  EXPECT_EQ(qrvmcomn_copy_file(W("missing").c_str(), W("x").c_str(), 1), KST_E_NOT_FOUND);
  // The copy does not create the target's directory, so a missing one is reported like a missing
  // source.
  EXPECT_EQ(qrvmcomn_copy_file(W("from.txt").c_str(), W("nodir/x").c_str(), 1), KST_E_NOT_FOUND);
}

TEST_F(Files, DeleteSubtreeRemovesALinkNotWhatItLeadsTo) {
  Put("tree/a/b/file", "x");
  Put("outside/keep", "z");
  // The link's target lies beside "tree", not inside it, so "outside/keep" could only vanish if
  // the removal followed the link.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/a/link");
  EXPECT_EQ(qrvmcomn_delsubtree(W("tree").c_str()), KST_OK);
  EXPECT_TRUE(fs::is_empty(dir_ / "tree"));
  EXPECT_EQ(Get("outside/keep"), "z");
}

TEST_F(Files, DeleteTreeAndSubtree) {
  Put("tree/a/b/file", "x");
  Put("tree/top", "y");

  EXPECT_EQ(qrvmcomn_delsubtree(W("tree").c_str()), KST_OK);
  EXPECT_TRUE(fs::is_directory(dir_ / "tree"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tree"));

  Put("tree/again/f", "x");
  EXPECT_EQ(qrvmcomn_deltree(W("tree").c_str()), KST_OK);
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  // The two calls differ on a missing directory: deltree has reached its goal already, while
  // delsubtree has no directory to keep.
  EXPECT_EQ(qrvmcomn_deltree(W("tree").c_str()), KST_OK);  // nothing there
  EXPECT_EQ(qrvmcomn_delsubtree(W("tree").c_str()), KST_E_NOT_FOUND);

  // The empty path is refused by the argument check, the others by NamesRoot, which skips every
  // "/" and every "." standing alone between separators. These must be refused before any deletion
  // starts, since the paths name the real root of the machine running the test.
  for (const wchar_t* root : {L"", L"/", L"//", L"/./", L"/."}) {
    EXPECT_EQ(qrvmcomn_deltree(root), KST_E_INVALID_ARG) << root;
    EXPECT_EQ(qrvmcomn_delsubtree(root), KST_E_INVALID_ARG) << root;
  }
#if defined(_WIN32)
  // "D:\.\" becomes "D:/./", loses its drive and is judged as "/./"; "C:" has nothing left after
  // the drive and counts as a root at once.
  for (const wchar_t* drive : {L"C:", L"c:/", L"C:\\", L"\\", L"D:\\.\\"}) {
    EXPECT_EQ(qrvmcomn_deltree(drive), KST_E_INVALID_ARG) << drive;
    EXPECT_EQ(qrvmcomn_delsubtree(drive), KST_E_INVALID_ARG) << drive;
  }
#endif
  EXPECT_EQ(qrvmcomn_deltree(nullptr), KST_E_INVALID_ARG);
}

}  // namespace
