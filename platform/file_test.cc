/*
 * Runs the calls of file.h against a real file system, from wildcard matching and directory
 * searches to atomic replacement, locks and open files. The FileTest fixture gives each of its
 * tests a fresh directory and removes it afterwards, whatever permissions the test took away.
 * Tests set up files through the standard library where they can, so the state does not depend on
 * the calls being checked. The helpers Read, Find and ModeOf go through pfile_ calls themselves
 * and record a failure without stopping the test.
 */
#include "platform/file.h"

#include "common/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr int kErrorIsDirectory = 5;  // ERROR_ACCESS_DENIED: a folder is no file to delete
#else
constexpr int kErrorIsDirectory = EISDIR;
#endif

void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  // An empty value removes the variable, as _putenv_s does on Windows.
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
#endif
}

uint32_t ModeOf(const std::string& path) {
  uint32_t m = 0;
  EXPECT_EQ(pfile_GetMode(path, &m), KST_OK) << path;
  return m;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // create_directory returns false when the name is already there, so a directory left by
    // another run is never reused; the loop draws a new number instead.
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kstfile." + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
    // Named objects (the folder locks' files where a backend needs them) stay out of dir_.
    SetEnv("KST_RUNTIME_DIR", dir_ + ".run");
  }
  void TearDown() override {
    SetEnv("KST_RUNTIME_DIR", "");
    std::error_code ec;
    // This directory lies beside dir_, not inside it, so it needs a removal of its own.
    fs::remove_all(dir_ + ".run", ec);
    // The top directory must be readable before the iterator below can open it.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator hands out a directory before it descends into it, so the rights added here are
    // in place when its contents are listed.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    // The temporary stream is closed at the end of this statement, so the data is in the file when
    // Write returns. Binary mode keeps line breaks as given on Windows.
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const {
    std::string s;
    EXPECT_EQ(pfile_ReadAll(Path(rel), &s), KST_OK) << rel;
    return s;
  }
  // Collects the names a search returns. A set is used because the order of entries depends on the
  // file system.
  std::set<std::string> Find(const std::string& wildcard) const {
    std::set<std::string> names;
    PFileFind* raw = nullptr;
    PFileFindData d;
    KstStatus s = pfile_FindFirst(Path(wildcard), &raw, &d);
    if (s == KST_E_NOT_FOUND) {
      EXPECT_EQ(raw, nullptr);
      return names;
    }
    EXPECT_EQ(s, KST_OK);
    // Owns the handle from here on, so it is closed on every way out.
    PFileFindPtr h(raw);
    // pfile_FindFirst has already filled d with the first entry, so it is stored before the first
    // pfile_FindNext.
    do names.insert(d.szName);
    while (pfile_FindNext(h.get(), &d) == KST_OK);
    // Asking once more after the end must give the same answer, which also shows that the loop did
    // not stop at some other error.
    EXPECT_EQ(pfile_FindNext(h.get(), &d), KST_E_NO_MORE_ITEMS);
    return names;
  }
  std::string dir_;
};

TEST(FileWildcard, MatchesLikeWindows) {
  struct Case { const wchar_t* pattern; const wchar_t* name; bool match; };
  // A pattern has to cover the whole name, so "*.ini" rejects "agent.ini.bak". A star must also be
  // able to take more after a first fit: for "*a*b" and "xaybzb" the first 'b' leaves "zb" over,
  // and the match succeeds only when the second star runs on to the last 'b'.
  const Case cases[] = {
      {L"*.ini", L"Agent.ini", true},      {L"*.ini", L"AGENT.INI", true},
      {L"*.INI", L"agent.ini", true},      {L"*.ini", L"agent.ini.bak", false},
      {L"*.ini", L"ini", false},           {L"*.ini", L".ini", true},
      {L"*.*", L"readme", true},           {L"*.*", L"a.b.c", true},
      {L"*.*", L".", true},                {L"*", L"anything.at.all", true},
      {L"plcy????.ini", L"plcy00af.ini", true}, {L"plcy????.ini", L"plcy0af.ini", false},
      {L"?", L"", false},                  {L"a?c", L"abc", true},
      {L"a?c", L"ac", false},              {L"*.tar.gz", L"x.tar.gz", true},
      {L"*.gz", L"x.tar.gz", true},        {L"x.*", L"x", true},
      {L"x.*", L"xy", false},              {L"*.", L"readme", true},
      {L"*.", L"read.me", false},          {L"*a*b", L"xaybzb", true},
      {L"*a*b", L"xaybz", false},          {L"evt*.tef", L"EVT0001.TEF", true},
      {L"\u00e4*.txt", L"\u00c4rger.TXT", true},  // folding beyond ASCII
  };
  for (const Case& c : cases)
    EXPECT_EQ(pfile_MatchWildcard(c.pattern, c.name), c.match)
        << text_WideToUtf8(c.pattern) << " vs " << text_WideToUtf8(c.name);
}

TEST_F(FileTest, FindReturnsMatchingEntriesWithAttributes) {
  Write("a.ini", "12345");
  Write("B.INI", "");
  Write("readme", "x");
  Write("x.tar.gz", "");
  Write(".hidden", "");
  fs::create_directory(Path("sub"));
  // Leaves no write bit at all, which is what makes the entry read-only below.
  fs::permissions(Path("readme"), fs::perms::owner_read);

  // Case is ignored for matching, but the names come back as they are stored.
  EXPECT_EQ(Find("*.ini"), (std::set<std::string>{"a.ini", "B.INI"}));
  EXPECT_EQ(Find("*.gz"), (std::set<std::string>{"x.tar.gz"}));
  std::set<std::string> all{".", "..", "a.ini", "B.INI", "readme", "x.tar.gz", ".hidden", "sub"};
  EXPECT_EQ(Find("*"), all);
  // "readme" and "sub" have no dot and are still found.
  EXPECT_EQ(Find("*.*"), all);
  // A pattern without wildcards works as a lookup of one name regardless of case.
  EXPECT_EQ(Find("README"), (std::set<std::string>{"readme"}));
  EXPECT_TRUE(Find("*.evt").empty());

  // Keeps the full record of each entry by name, since Find returns names alone.
  std::map<std::string, PFileFindData> by;
  PFileFind* raw = nullptr;
  PFileFindData d;
  ASSERT_EQ(pfile_FindFirst(Path("*"), &raw, &d), KST_OK);
  PFileFindPtr h(raw);
  do by[d.szName] = d;
  while (pfile_FindNext(h.get(), &d) == KST_OK);
  EXPECT_EQ(by["a.ini"].nAttributes, PFILE_ATTR_NORMAL);
  EXPECT_EQ(by["a.ini"].nSize, 5u);
  // A lower bound in seconds that a time left at 0 would fail.
  EXPECT_GT(by["a.ini"].tWrite, 1600000000);
  EXPECT_GT(by["a.ini"].tCreation, 1600000000);
  EXPECT_EQ(by["readme"].nAttributes, PFILE_ATTR_READONLY);
  EXPECT_EQ(by[".hidden"].nAttributes, PFILE_ATTR_HIDDEN);
  EXPECT_EQ(by["sub"].nAttributes, PFILE_ATTR_DIRECTORY);
  // Comparing for equality also shows that "." and ".." do not get the hidden bit although they
  // start with a dot.
  EXPECT_EQ(by["."].nAttributes, PFILE_ATTR_DIRECTORY);
  EXPECT_EQ(by[".."].nAttributes, PFILE_ATTR_DIRECTORY);
}

TEST_F(FileTest, FindInMissingDirectoryIsNotFound) {
  // Starts as a non-null value that is never dereferenced, so the null seen afterwards must have
  // been stored by the call.
  PFileFind* h = reinterpret_cast<PFileFind*>(1);
  PFileFindData d;
  EXPECT_EQ(pfile_FindFirst(Path("nope/*"), &h, &d), KST_E_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

TEST_F(FileTest, TempNamesAreUniqueAndReserved) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string p;
    ASSERT_EQ(pfile_MakeTempName(dir_, "kstagent", 0, &p), KST_OK);
    // Three characters of "kstagent" are used, so the name starts with "kst".
    ASSERT_TRUE(p.starts_with(dir_ + "/kst")) << p;
    // Skips dir_ plus the four characters "/kst", which leaves the number and the extension.
    EXPECT_TRUE(std::regex_match(p.substr(dir_.size() + 4), std::regex("[0-9A-F]{1,4}\\.tmp"))) << p;
    EXPECT_TRUE(seen.insert(p).second) << p;
    EXPECT_TRUE(fs::is_regular_file(p));  // created, so no other caller gets it
  }
  // A given number only forms the name.
  std::string p;
  // The low 16 bits of 0x1abcd are 0xABCD, and a prefix shorter than three characters is used
  // whole. The slash at the end of the directory must not be doubled.
  ASSERT_EQ(pfile_MakeTempName(dir_ + "/", "ab", 0x1abcd, &p), KST_OK);
  EXPECT_EQ(p, dir_ + "/abABCD.tmp");
  EXPECT_FALSE(fs::exists(p));
  // p still holds the name from the call before, so finding it empty shows that the failure
  // cleared it.
  EXPECT_NE(pfile_MakeTempName(Path("missing"), "x", 0, &p), KST_OK);
  EXPECT_TRUE(p.empty());
}

TEST_F(FileTest, CopyReplacesOrFailsAndKeepsMode) {
  Write("src", "new contents");
  // Mode 0500 differs from what a new file normally gets in both the write and the execute bits,
  // so a copy that did not carry the mode over would show.
  fs::permissions(Path("src"), fs::perms::owner_read | fs::perms::owner_exec);
  Write("dst", "old");

  EXPECT_EQ(pfile_Copy(Path("src"), Path("dst"), false), KST_E_EXISTS);
  EXPECT_EQ(Read("dst"), "old");
  EXPECT_EQ(pfile_Copy(Path("src"), Path("dst"), true), KST_OK);
  EXPECT_EQ(Read("dst"), "new contents");
  EXPECT_EQ(pfile_Copy(Path("src"), Path("fresh"), false), KST_OK);
  EXPECT_EQ(Read("fresh"), "new contents");
  // Makes sure the source really is without write bits; otherwise the comparison of modes below
  // would prove little.
  EXPECT_EQ(ModeOf(Path("src")) & 0222, 0u);
  for (const char* f : {"dst", "fresh"}) EXPECT_EQ(ModeOf(Path(f)), ModeOf(Path("src"))) << f;

  // Onto itself: the data must survive.
  EXPECT_EQ(pfile_Copy(Path("src"), Path("src"), true), KST_OK);
  EXPECT_EQ(Read("src"), "new contents");
  EXPECT_EQ(pfile_Copy(Path("missing"), Path("x"), true), KST_E_NOT_FOUND);
  // The three entries are src, dst and fresh: the failed copy made no "x", and the replacing copy
  // left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // no leftovers
}

TEST_F(FileTest, MoveHonoursReplace) {
  Write("a", "A");
  Write("b", "B");
  EXPECT_EQ(pfile_Move(Path("a"), Path("b"), false), KST_E_EXISTS);
  EXPECT_EQ(Read("b"), "B");
  EXPECT_EQ(pfile_Move(Path("a"), Path("b"), true), KST_OK);
  EXPECT_EQ(Read("b"), "A");
  // A move must take the old name away, which sets it apart from a copy.
  EXPECT_FALSE(pfile_Exists(Path("a")));
  // Refusing to replace matters only when the target exists; a free name is accepted.
  EXPECT_EQ(pfile_Move(Path("b"), Path("c"), false), KST_OK);
  EXPECT_EQ(Read("c"), "A");
}

TEST_F(FileTest, AttributesMapReadOnlyToWriteBits) {
  Write("f", "x");
  uint32_t a = 0;
  ASSERT_EQ(pfile_SetAttributes(Path("f"), PFILE_ATTR_READONLY), KST_OK);
  ASSERT_EQ(pfile_GetAttributes(Path("f"), &a), KST_OK);
  EXPECT_EQ(a, PFILE_ATTR_READONLY);
  // Looks at the bits through the standard library, so a matching mistake in the set and get calls
  // could not hide.
  EXPECT_EQ(fs::status(Path("f")).permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  // PFILE_ATTR_NORMAL does not contain the read-only bit, so setting it gives the owner's write
  // bit back.
  ASSERT_EQ(pfile_SetAttributes(Path("f"), PFILE_ATTR_NORMAL), KST_OK);
  ASSERT_EQ(pfile_GetAttributes(Path("f"), &a), KST_OK);
  EXPECT_EQ(a, PFILE_ATTR_NORMAL);
  fs::create_directory(Path(".cfg"));
  // The slash at the end must be ignored when the name is taken from the path, or the leading dot
  // of ".cfg" would be missed.
  ASSERT_EQ(pfile_GetAttributes(Path(".cfg/"), &a), KST_OK);
  EXPECT_EQ(a, PFILE_ATTR_DIRECTORY | PFILE_ATTR_HIDDEN);
  EXPECT_EQ(pfile_GetAttributes(Path("none"), &a), KST_E_NOT_FOUND);
}

TEST_F(FileTest, DirectoriesCreateAndRemove) {
  EXPECT_EQ(pfile_CreateDir(Path("a/b")), KST_E_NOT_FOUND);  // one level only
  EXPECT_EQ(pfile_CreateDirs(Path("a/b/c")), KST_OK);
  EXPECT_TRUE(pfile_IsDirectory(Path("a/b/c")));
  EXPECT_EQ(pfile_CreateDirs(Path("a/b/c/")), KST_OK);  // present is fine
  EXPECT_EQ(pfile_CreateDir(Path("a/b/c")), KST_E_EXISTS);
  Write("a/file", "");
  // A file stands where a parent directory is needed, which is a conflict and not the "already
  // present" case.
  EXPECT_EQ(pfile_CreateDirs(Path("a/file/x")), KST_E_EXISTS);
  EXPECT_NE(pfile_RemoveDir(Path("a/b")), KST_OK);  // not empty
  EXPECT_EQ(pfile_RemoveDir(Path("a/b/c")), KST_OK);
  EXPECT_EQ(pfile_Delete(Path("a/file")), KST_OK);
  EXPECT_EQ(pfile_Delete(Path("a/file")), KST_E_NOT_FOUND);
  EXPECT_NE(pfile_Delete(Path("a/b")), KST_OK);  // a directory is not a file
  // Must follow the failed delete directly, because another failing pfile_ call would replace the
  // number.
  EXPECT_EQ(pfile_LastError(), kErrorIsDirectory);
  EXPECT_FALSE(pfile_ErrorText(pfile_LastError()).empty());
}

TEST_F(FileTest, DeleteTreeRemovesReadOnlyEntriesAndNestedFolders) {
  fs::create_directories(Path("tree/sub/deeper"));
  Write("tree/f", "");
  Write("tree/sub/deeper/g", "");
  // The order of these steps matters: g has to exist before its folder loses the write bit. On
  // POSIX, removing a name needs write permission on the directory that holds it, so the folder's
  // mode is the obstacle there; on Windows it is the file's read-only attribute.
  fs::permissions(Path("tree/sub/deeper/g"), fs::perms::owner_read);
  fs::permissions(Path("tree/sub/deeper"), fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_EQ(pfile_DeleteContents(Path("tree")), KST_OK);
  EXPECT_TRUE(fs::is_directory(Path("tree")));
  EXPECT_TRUE(fs::is_empty(Path("tree")));

  // The first call left an empty "tree" behind, so it is filled again to try removal of the
  // directory itself.
  fs::create_directories(Path("tree/x/y"));
  Write("tree/x/y/h", "");
  fs::permissions(Path("tree/x/y/h"), fs::perms::owner_read);
  EXPECT_EQ(pfile_DeleteTree(Path("tree")), KST_OK);
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_EQ(pfile_DeleteTree(Path("tree")), KST_OK);  // already gone
  Write("single", "");
  EXPECT_EQ(pfile_DeleteTree(Path("single")), KST_OK);  // a file is removed itself
  EXPECT_FALSE(fs::exists(Path("single")));
  EXPECT_EQ(pfile_DeleteContents(Path("missing")), KST_E_NOT_FOUND);
}

TEST_F(FileTest, DeleteTreeStaysInsideTheTree) {
  fs::create_directories(Path("outside"));
  // Serves as the witness: if a removal went through a link, this file would be gone.
  Write("outside/keep", "k");
  fs::create_directories(Path("tree/sub"));
  Write("tree/f", "");
  // The link sits below the top level, so it is met while the removal is walking the tree.
  fs::create_directory_symlink(Path("outside"), Path("tree/sub/link"));

  EXPECT_EQ(pfile_DeleteContents(Path("tree")), KST_OK);
  EXPECT_TRUE(fs::is_empty(Path("tree")));
  EXPECT_EQ(Read("outside/keep"), "k");

  fs::create_directories(Path("tree/x/y"));
  fs::create_directory_symlink(Path("outside"), Path("tree/x/link"));
  EXPECT_EQ(pfile_DeleteTree(Path("tree")), KST_OK);
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_EQ(Read("outside/keep"), "k");

  // A link given as the tree itself is removed as a link.
  fs::create_directory_symlink(Path("outside"), Path("alias"));
  EXPECT_EQ(pfile_DeleteTree(Path("alias")), KST_OK);
  // symlink_status looks at the link itself, so a link left behind would be noticed even if it led
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("alias"))));
  EXPECT_EQ(Read("outside/keep"), "k");
}

TEST_F(FileTest, ProgramPathAndSpace) {
  std::string path, dir;
  ASSERT_EQ(pfile_GetProgramPath(&path), KST_OK);
  ASSERT_EQ(pfile_GetProgramDir(&dir), KST_OK);
#if defined(_WIN32)
  // Ties the test to the name of its executable; renaming the build target means changing this
  // line.
  EXPECT_EQ(fs::path(path).filename(), "kst_platform_file_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(path));
#else
  // Compares the file behind both paths, so a different spelling of the same path still passes.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
#endif
  // The directory comes without a slash at the end, and joining it with the file name gives back
  // exactly the program path.
  EXPECT_EQ(dir + "/" + fs::path(path).filename().string(), path);

  PFileSpace sp;
  ASSERT_EQ(pfile_GetSpace(dir_, &sp), KST_OK);
  EXPECT_GT(sp.nTotal, 0u);
  EXPECT_LE(sp.nFree, sp.nTotal);
  // Free space can include blocks reserved for privileged accounts, so what this process may use
  // can be less.
  EXPECT_LE(sp.nAvailable, sp.nFree);
  EXPECT_EQ(pfile_GetSpace(Path("missing"), &sp), KST_E_NOT_FOUND);
}

TEST_F(FileTest, ReplaceFromPartsWritesWholeVersionsWithTheirOwnIdentity) {
  // More parts than one gathered write takes, empty ones among them.
  std::vector<std::string> pieces;
  std::string whole;
  // Every seventh piece, starting with the first, is empty: 358 of the 2500. The expected text is
  // built alongside from the same pieces.
  for (int i = 0; i < 2500; ++i) {
    pieces.push_back(i % 7 == 0 ? "" : "line " + std::to_string(i) + "\n");
    whole += pieces.back();
  }
  // These are views into the strings in pieces, which must stay unchanged while parts is in use.
  std::vector<std::string_view> parts(pieces.begin(), pieces.end());
  for (uint32_t flags : {0u, PFILE_REPLACE_SYNC}) {
    SCOPED_TRACE(flags);
    // The flag value goes into the name, giving "f0" without flushing and "f1" with it, so each
    // round starts with a file that does not exist yet.
    const std::string p = Path("f" + std::to_string(flags));
    PFileIdentity id, st;
    ASSERT_EQ(pfile_ReplaceAtomicParts(p, parts, flags, &id), KST_OK);  // a new file
    EXPECT_EQ(Read("f" + std::to_string(flags)), whole);
    EXPECT_EQ(ModeOf(p), 0644u);
    ASSERT_EQ(pfile_Stat(p, &st), KST_OK);
    // The comparison includes the change time, so the identity handed back must describe the file
    // as it stands once the replacement is complete.
    EXPECT_EQ(id, st);
    // Replacing keeps the mode; versions of equal size written back to back differ in identity.
    ASSERT_EQ(pfile_SetMode(p, 0600), KST_OK);
    const std::string_view a[] = {"same size 1"}, b[] = {"same size 2"};
    PFileIdentity ida, idb;
    ASSERT_EQ(pfile_ReplaceAtomicParts(p, a, flags, &ida), KST_OK);
    ASSERT_EQ(pfile_ReplaceAtomicParts(p, b, flags, &idb), KST_OK);
    // Both versions are 11 bytes long, so their size cannot tell them apart and the modification
    // time has to.
    EXPECT_NE(ida.nModifyTimeNs, idb.nModifyTimeNs);  // also within one tick of the coarse clock
    EXPECT_EQ(Read("f" + std::to_string(flags)), "same size 2");
    EXPECT_EQ(ModeOf(p), 0600u);
  }
  EXPECT_EQ(Find("*"), (std::set<std::string>{".", "..", "f0", "f1"}));  // no temporary files
  const std::string_view one[] = {"x"};
  // A null identity pointer is allowed for callers that do not need the result.
  EXPECT_EQ(pfile_ReplaceAtomicParts(Path("no/such/dir/f"), one, 0, nullptr), KST_E_NOT_FOUND);
  EXPECT_EQ(pfile_SyncFile(Path("f1")), KST_OK);
  EXPECT_EQ(pfile_SyncFile(Path("missing")), KST_E_NOT_FOUND);
}

TEST_F(FileTest, LockExcludesOtherHoldersUntilReleased) {
  const std::string p = Path("a.ini");
  PFileLockPtr held;
  ASSERT_EQ(pfile_LockExclusive(p, 0, &held), KST_OK);
  ASSERT_TRUE(held);
  // Path("") is the test directory itself; anything a backend needs for the lock goes to the
  // runtime directory beside it.
  EXPECT_TRUE(fs::is_empty(Path("")));  // the lock makes no file at all

  // Another descriptor, in this thread or another, does not get it while it is held, and
  // neither does a writer of another file in the same directory.
  PFileLockPtr other;
  // The lock is not recursive: the thread that holds it is turned away like any other. A time-out
  // of 0 makes this a single attempt.
  EXPECT_EQ(pfile_LockExclusive(p, 0, &other), KST_E_BUSY);
  EXPECT_FALSE(other);
  // A different file name meets the same lock because the directory is what gets locked; this
  // attempt also waits 30 ms before giving up.
  EXPECT_EQ(pfile_LockExclusive(Path("b.ini"), 30, &other), KST_E_BUSY);
  KstStatus inThread = KST_OK;
  // join comes before inThread is read, so the two threads never touch it at the same time.
  std::thread([&] { PFileLockPtr l; inThread = pfile_LockExclusive(p, 0, &l); }).join();
  EXPECT_EQ(inThread, KST_E_BUSY);

  // A waiter without limit gets it once the holder lets go.
  KstStatus waited = KST_E_FAIL;
  PFileLockPtr winner;
  std::thread waiter([&] { waited = pfile_LockExclusive(p, PFILE_WAIT_INFINITE, &winner); });
  // Gives the waiter time to block before the release. Should it start later, it finds the lock
  // free and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.reset();
  waiter.join();
  ASSERT_EQ(waited, KST_OK);
  // The thread that took the lock has ended, yet the lock holds, because it belongs to the winner
  // object and not to the thread.
  EXPECT_EQ(pfile_LockExclusive(p, 0, &other), KST_E_BUSY);
  winner.reset();
  EXPECT_EQ(pfile_LockExclusive(p, 0, &other), KST_OK);
  other.reset();

  // held has been empty since its reset above, and the failed call must leave it so.
  EXPECT_EQ(pfile_LockExclusive(Path("no/dir/x.ini"), 0, &held), KST_E_NOT_FOUND);
  EXPECT_FALSE(held);
}

TEST_F(FileTest, OpenFilesReadWriteAppendAndTruncate) {
  // Opens, writes, flushes and closes in one go. An ASSERT in here returns from the lambda alone,
  // so the test goes on after a failure.
  auto write = [&](uint32_t flags, const std::string& data) {
    PFilePtr f;
    ASSERT_EQ(pfile_Open(Path("f"), flags, &f), KST_OK) << flags;
    ASSERT_EQ(pfile_Write(f.get(), data.data(), data.size()), KST_OK);
    EXPECT_EQ(pfile_Flush(f.get()), KST_OK);
    EXPECT_EQ(pfile_Close(&f), KST_OK);
    EXPECT_FALSE(f);
  };
  write(PFILE_OPEN_CREATE_NEW, "hello");
  PFilePtr f;
  EXPECT_EQ(pfile_Open(Path("f"), PFILE_OPEN_CREATE_NEW, &f), KST_E_EXISTS);
  EXPECT_FALSE(f);
  write(PFILE_OPEN_APPEND, " world");
  EXPECT_EQ(Read("f"), "hello world");
  // The new text is shorter than the 11 bytes already there, so leftovers would show if the file
  // were not emptied first.
  write(PFILE_OPEN_TRUNCATE, "abcdef");
  EXPECT_EQ(Read("f"), "abcdef");

  // Reads at an offset leave the position of the plain reads alone.
  ASSERT_EQ(pfile_Open(Path("f"), PFILE_OPEN_READ, &f), KST_OK);
  char buf[8] = {};
  size_t n = 0;
  // Moves the current position to 2, which the reads at an offset below must not change.
  ASSERT_EQ(pfile_Read(f.get(), buf, 2, &n), KST_OK);
  EXPECT_EQ(std::string(buf, n), "ab");
  // Eight bytes are asked for but three remain after offset 3; a short read is a success, and n
  // tells how much arrived.
  ASSERT_EQ(pfile_ReadAt(f.get(), 3, buf, sizeof buf, &n), KST_OK);
  EXPECT_EQ(std::string(buf, n), "def");
  // Starting past the end is no error either: it succeeds with 0 bytes.
  ASSERT_EQ(pfile_ReadAt(f.get(), 100, buf, sizeof buf, &n), KST_OK);
  EXPECT_EQ(n, 0u);
  // Continues at position 2, as if the two reads at an offset had not happened.
  ASSERT_EQ(pfile_Read(f.get(), buf, sizeof buf, &n), KST_OK);
  EXPECT_EQ(std::string(buf, n), "cdef");
  ASSERT_EQ(pfile_Read(f.get(), buf, sizeof buf, &n), KST_OK);
  EXPECT_EQ(n, 0u);  // the end
  uint64_t size = 0;
  ASSERT_EQ(pfile_Size(f.get(), &size), KST_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(pfile_Close(&f), KST_OK);

  EXPECT_EQ(pfile_Open(Path("missing"), PFILE_OPEN_READ, &f), KST_E_NOT_FOUND);
  // READ and APPEND are both ways of opening, and a call may name just one of them.
  EXPECT_EQ(pfile_Open(Path("f"), PFILE_OPEN_READ | PFILE_OPEN_APPEND, &f), KST_E_INVALID_ARG);
  ASSERT_EQ(pfile_Open(Path("private"), PFILE_OPEN_CREATE_NEW | PFILE_OPEN_PRIVATE, &f), KST_OK);
  EXPECT_EQ(pfile_Close(&f), KST_OK);
  EXPECT_EQ(ModeOf(Path("private")), 0600u);
  // The file was created without PRIVATE, so its mode is 0644 less the umask; the check expects a
  // umask that leaves those bits, such as 022.
  EXPECT_EQ(ModeOf(Path("f")), 0644u);
}

TEST_F(FileTest, PathQueriesAndPermissionBits) {
  Write("a", "data");
  fs::create_directory(Path("sub"));
  EXPECT_EQ(pfile_KindOf(Path("a"), false), PFileKind::File);
  EXPECT_EQ(pfile_KindOf(Path("sub"), true), PFileKind::Directory);
  EXPECT_EQ(pfile_KindOf(Path("none"), true), PFileKind::None);

  std::string viaSub, direct;
  // "sub" must exist for this path to resolve, which is why it was created above.
  ASSERT_EQ(pfile_Canonical(Path("sub/../a"), &viaSub), KST_OK);
  ASSERT_EQ(pfile_Canonical(Path("a"), &direct), KST_OK);
  EXPECT_EQ(viaSub, direct);
  // Only the end is compared as text, since the temporary directory may itself be reached through
  // a link and then resolves to another path.
  EXPECT_TRUE(direct.ends_with("/a")) << direct;
  EXPECT_TRUE(fs::equivalent(direct, Path("a")));
  EXPECT_EQ(pfile_Canonical(Path("none/a"), &direct), KST_E_NOT_FOUND);

  ASSERT_EQ(pfile_HardLink(Path("a"), Path("b")), KST_OK);
  EXPECT_EQ(Read("b"), "data");
  PFileIdentity ia, ib;
  ASSERT_EQ(pfile_Stat(Path("a"), &ia), KST_OK);
  ASSERT_EQ(pfile_Stat(Path("b"), &ib), KST_OK);
  EXPECT_EQ(ia, ib);  // one file, two names
  EXPECT_EQ(pfile_HardLink(Path("a"), Path("b")), KST_E_EXISTS);
  EXPECT_EQ(pfile_Stat(Path("none"), &ia), KST_E_NOT_FOUND);

  // The bits that every backend can hold: owner-only or not, and the owner's write bit.
  ASSERT_EQ(pfile_SetOwnerOnly(Path("a")), KST_OK);
  EXPECT_EQ(ModeOf(Path("a")), 0600u);
  ASSERT_EQ(pfile_SetMode(Path("a"), 0644), KST_OK);
  EXPECT_EQ(ModeOf(Path("a")), 0644u);
  // Without a write bit for anyone the file reads back as PFILE_ATTR_READONLY, which ties the mode
  // calls to the attribute calls.
  ASSERT_EQ(pfile_SetMode(Path("a"), 0444), KST_OK);
  uint32_t attrs = 0;
  ASSERT_EQ(pfile_GetAttributes(Path("a"), &attrs), KST_OK);
  EXPECT_EQ(attrs, PFILE_ATTR_READONLY);
  ASSERT_EQ(pfile_SetOwnerOnly(Path("sub")), KST_OK);
  // A directory keeps the owner's execute bit, without which its entries could not be reached.
  EXPECT_EQ(ModeOf(Path("sub")), 0700u);
  // Octal 010000 is the first bit above the permitted 07777.
  EXPECT_EQ(pfile_SetMode(Path("a"), 010000), KST_E_INVALID_ARG);
  EXPECT_EQ(pfile_SetMode(Path("none"), 0644), KST_E_NOT_FOUND);
}

TEST_F(FileTest, UntrustedOpenTakesOnlyAPlainFileWithOneName) {
  Write("plain", "old contents");
  PFilePtr f;
  uint64_t size = 0;
  // Opened with bWrite set, because pfile_ReplaceContents writes through this same descriptor.
  ASSERT_EQ(pfile_OpenUntrusted(Path("plain"), &f, &size, true), KST_OK);
  EXPECT_EQ(size, 12u);
  // Three bytes replace twelve, so the length has to be cut as well; without that the file would
  // read "new contents".
  ASSERT_EQ(pfile_ReplaceContents(f.get(), "new"), KST_OK);
  EXPECT_EQ(pfile_Close(&f), KST_OK);
  EXPECT_EQ(Read("plain"), "new");

  Write("linked", "x");
  // Gives the file a second name, after which opening it under its first name must be refused too.
  ASSERT_EQ(pfile_HardLink(Path("linked"), Path("second")), KST_OK);
  fs::create_directory(Path("dir"));
  for (const char* refused : {"linked", "dir"}) {
    EXPECT_EQ(pfile_OpenUntrusted(Path(refused), &f, &size), KST_E_ACCESS_DENIED) << refused;
    EXPECT_FALSE(f);
  }
  EXPECT_EQ(pfile_OpenUntrusted(Path("missing"), &f, &size), KST_E_NOT_FOUND);
}

}  // namespace
