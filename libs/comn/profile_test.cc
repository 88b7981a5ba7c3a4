#include "libs/comn/profile.h"
#include "platform/syscall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "common/env_test_util.h"
#include "common/status.h"
#include "common/text.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWriterKeys = 200;

// Started with KST_PROFILE_TEST_WRITER set, this program is one of the writers of
// TwoProcessesWritingOneFileLoseNothing: before any test runs it waits for the go file, writes
// its keys and exits.
class WriterProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::wstring f = text_Utf8ToWide(std::getenv("KST_PROFILE_TEST_WRITER"));
    const std::wstring p = text_Utf8ToWide(std::getenv("KST_PROFILE_TEST_PREFIX"));
    const char* go = std::getenv("KST_PROFILE_TEST_GO");
    while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int i = 0; i < kWriterKeys; ++i) {
      // Half the keys into a section both writers fill, half into the writer's own.
      std::wstring sec = i % 2 ? L"Shared" : L"Own" + p;
      std::wstring key = p + std::to_wstring(i), value = L"v" + std::to_wstring(i);
      if (qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), f.c_str()) != KST_OK)
        std::_Exit(10);
    }
    std::_Exit(0);
  }
};
const bool g_writer = std::getenv("KST_PROFILE_TEST_WRITER") && std::getenv("KST_PROFILE_TEST_PREFIX") &&
                      std::getenv("KST_PROFILE_TEST_GO") &&
                      ::testing::AddGlobalTestEnvironment(new WriterProcess) != nullptr;

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-profile-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    qrvmcomn_ProfileCacheClear();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::wstring Path(const char* name) const { return (dir_ / name).wstring(); }
  void Put(const char* name, std::string_view bytes) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  }
  std::string Get(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads a value; `room` in characters.
  std::pair<int32_t, std::wstring> Read(const wchar_t* sec, const wchar_t* key, const std::wstring& file,
                                        uint32_t room = 260, const wchar_t* def = L"<def>") {
    std::vector<wchar_t> buf(room + 1, L'#');
    int32_t r = qrvmcomn_GetProfileStringW(sec, key, def, buf.data(), room, file.c_str());
    return {r, std::wstring(buf.data())};
  }
  // Reads a list (keys or sections) as the raw buffer of `room` characters.
  std::pair<int32_t, std::wstring> ReadList(const wchar_t* sec, const std::wstring& file, uint32_t room) {
    std::vector<wchar_t> buf(room, L'#');
    int32_t r = qrvmcomn_GetProfileStringW(sec, nullptr, L"", buf.data(), room, file.c_str());
    return {r, std::wstring(buf.data(), room)};
  }

  fs::path dir_;
};

const char kSample[] =
    "; leading comment\r\n"
    "orphan=before any section\r\n"
    "[Agent]\r\n"
    "  Name  =   Kestrane Agent  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Odd=\"left only\r\n"
    "Empty=\r\n"
    "name=second copy is hidden\r\n"
    "just some words\r\n"
    "; comment=not a key\r\n"
    "\r\n"
    "[ Network ]\r\n"
    "Port = 8081\r\n"
    "[agent]\r\n"
    "Late=from a second block\r\n";

TEST_F(Profile, ReadRules) {
  Put("a.ini", kSample);
  const std::wstring f = Path("a.ini");
  struct Case {
    const wchar_t* sec;
    const wchar_t* key;
    uint32_t room;
    int32_t result;
    const wchar_t* text;
  } cases[] = {
      {L"Agent", L"Name", 260, 14, L"Kestrane Agent"},        // blanks around key and value
      {L"AGENT", L"nAmE", 260, 14, L"Kestrane Agent"},        // case of section and key; first copy wins
      {L"Agent", L"Quoted", 260, 10, L"  spaced  "},          // quotes go, inner blanks stay
      {L"Agent", L"Single", 260, 1, L"x"},
      {L"Agent", L"Odd", 260, 10, L"\"left only"},            // unmatched quote stays
      {L"Agent", L"Empty", 260, 0, L""},
      {L"Agent", L"Late", 260, 19, L"from a second block"},  // a repeated header adds to the section
      {L"Network", L"port", 260, 4, L"8081"},                // blanks inside the brackets
      {L"Agent", L"Name", 5, 4, L"Kest"},                    // cut to room-1
      {L"Agent", L"Name", 1, 0, L""},
      {L"Agent", L"Missing", 260, KST_E_NOT_FOUND, L"<def>"},
      {L"Agent", L"; comment", 260, KST_E_NOT_FOUND, L"<def>"},
      {L"Agent", L"just some words", 260, KST_E_NOT_FOUND, L"<def>"},
      {L"Nowhere", L"Name", 260, KST_E_NOT_FOUND, L"<def>"},
      {L"", L"orphan", 260, KST_E_NOT_FOUND, L"<def>"},      // keys before any section belong to none
      {L"Agent", L"Missing", 3, KST_E_NOT_FOUND, L"<d"},     // the default is cut like a value
  };
  for (const auto& c : cases) {
    auto [r, text] = Read(c.sec, c.key, f, c.room);
    EXPECT_EQ(r, c.result) << c.sec << "/" << c.key << " room " << c.room;
    EXPECT_EQ(text, c.text) << c.sec << "/" << c.key << " room " << c.room;
  }
}

TEST_F(Profile, MissingFileFailsWithDefault) {
  const std::wstring f = Path("none.ini");
  auto [r, text] = Read(L"S", L"K", f, 260, L"fallback  ");
  EXPECT_EQ(r, KST_E_NOT_FOUND);
  EXPECT_EQ(text, L"fallback");  // trailing blanks of the default are dropped
  EXPECT_EQ(Read(L"S", L"K", f, 260, nullptr).second, L"");
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"S", L"K", 42, f.c_str()), 42);
  wchar_t buf[8];
  EXPECT_EQ(qrvmcomn_GetProfileSectionNames(buf, 8, f.c_str()), KST_E_NOT_FOUND);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_FALSE(fs::exists(dir_ / "none.ini"));  // reads create nothing
}

TEST_F(Profile, ListsAndTheirCuts) {
  Put("a.ini", kSample);
  const std::wstring f = Path("a.ini");
  const wchar_t kKeys[] = L"Name\0Quoted\0Single\0Odd\0Empty\0Late\0";  // + the closing NUL
  const std::wstring keys(kKeys, std::size(kKeys));
  const std::wstring sections(L"Agent\0Network\0\0", 15);
  auto [r, all] = ReadList(L"agent", f, static_cast<uint32_t>(keys.size()));
  EXPECT_EQ(r, static_cast<int32_t>(keys.size()) - 1);
  EXPECT_EQ(all, keys);
  auto [rs, secs] = ReadList(nullptr, f, 15);
  EXPECT_EQ(rs, 14);
  EXPECT_EQ(secs, sections);
  // Too small: cut, two NULs, result room-2.
  auto [rc, cut] = ReadList(L"agent", f, 8);
  EXPECT_EQ(rc, 6);
  EXPECT_EQ(cut, std::wstring(L"Name\0Q\0\0", 8));
  wchar_t sb[9];
  EXPECT_EQ(qrvmcomn_GetProfileSectionNames(sb, 9, f.c_str()), 7);
  EXPECT_EQ(std::wstring(sb, 9), std::wstring(L"Agent\0N\0\0", 9));
  EXPECT_EQ(qrvmcomn_GetProfileSectionNames(sb, 1, f.c_str()), 0);
  EXPECT_EQ(sb[0], L'\0');

  wchar_t lines[64];
  int32_t n = qrvmcomn_GetProfileSectionW(L"network", lines, 64, f.c_str());
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::wstring(lines, 11), std::wstring(L"Port=8081\0\0", 11));
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Agent", f.c_str(), &pairs), 6);
  EXPECT_EQ(pairs.front(), (std::pair<std::wstring, std::wstring>(L"Name", L"Kestrane Agent")));
  EXPECT_EQ(pairs.back(), (std::pair<std::wstring, std::wstring>(L"Late", L"from a second block")));
  std::vector<std::wstring> names;
  EXPECT_EQ(qrvmcomn_ReadProfileSectionNames(f.c_str(), &names), 2);
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Gone", f.c_str(), &pairs), KST_E_NOT_FOUND);
  EXPECT_TRUE(pairs.empty());
}

TEST_F(Profile, WritesKeepLayoutAndPlaceNewNames) {
  Put("w.ini",
      "; header comment\n"
      "[A]\n"
      "one=1\n"
      "two = 2\n"
      "\n"
      "; belongs to B\n"
      "[B]\n"
      "x=y\n"
      "junk line");  // no final line break
  const std::wstring f = Path("w.ini");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"a", L"Three", L"3", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"A", L"TWO", L"22", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"C", L"k", L"v", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileInt(L"C", L"n", -7, f.c_str()), KST_OK);
  EXPECT_EQ(Get("w.ini"),
            "; header comment\n"
            "[A]\n"
            "one=1\n"
            "two=22\n"
            "Three=3\n"
            "\n"
            "; belongs to B\n"
            "[B]\n"
            "x=y\n"
            "junk line\n"
            "[C]\n"
            "k=v\n"
            "n=-7\n");
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"c", L"N", 0, f.c_str()), -7);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"B", L"x", 5, f.c_str()), 0);  // not a number reads as 0

  // Null value removes a key, null key removes a section, all null flushes.
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"A", L"one", nullptr, f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_DeleteProfileKeyW(L"c", L"K", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"b", nullptr, nullptr, f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, nullptr), KST_OK);
  EXPECT_EQ(Get("w.ini"),
            "; header comment\n"
            "[A]\n"
            "two=22\n"
            "Three=3\n"
            "\n"
            "; belongs to B\n"
            "[C]\n"
            "n=-7\n");
  EXPECT_EQ(qrvmcomn_DeleteProfileSection(L"A", f.c_str()), KST_OK);
  EXPECT_EQ(Read(L"A", L"two", f).first, KST_E_NOT_FOUND);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"A", L"two", L"back", f.c_str()), KST_OK);
  EXPECT_EQ(Read(L"A", L"two", f).second, L"back");
  // A comment line belongs to the section above it and goes with that section.
  EXPECT_EQ(Get("w.ini"), "; header comment\n[C]\nn=-7\n[A]\ntwo=back\n");
}

TEST_F(Profile, NewFilesAndRemovalsOfNothing) {
  const std::wstring f = Path("new.ini");
  EXPECT_EQ(qrvmcomn_DeleteProfileKeyW(L"S", L"K", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_DeleteProfileSection(L"S", f.c_str()), KST_OK);
  EXPECT_FALSE(fs::exists(dir_ / "new.ini"));
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L" S ", L" K ", L"v", f.c_str()), KST_OK);
  EXPECT_EQ(Get("new.ini"), "[S]\r\nK=v\r\n");
  // Writing to a folder that does not exist fails and says so.
  const std::wstring bad = (dir_ / "no" / "x.ini").wstring();
  EXPECT_LT(qrvmcomn_WriteProfileStringW(L"S", L"K", L"v", bad.c_str()), 0);
  // Only the file itself is left in the folder: no temporary or lock files.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"new.ini"}));
}

TEST_F(Profile, DeleteRemovesShadowedCopies) {
  Put("d.ini", "[S]\nk=1\nK=2\n[s]\nk=3\n");
  const std::wstring f = Path("d.ini");
  EXPECT_EQ(Read(L"S", L"k", f).second, L"1");
  EXPECT_EQ(qrvmcomn_DeleteProfileKeyW(L"S", L"k", f.c_str()), KST_OK);
  EXPECT_EQ(Read(L"S", L"k", f).first, KST_E_NOT_FOUND);
  qrvmcomn_ProfileCacheClear();  // a fresh parse must agree
  EXPECT_EQ(Read(L"S", L"k", f).first, KST_E_NOT_FOUND);
}

TEST_F(Profile, RefusesTextThatWouldNotReadBack) {
  Put("r.ini", "[S]\nk=1\n");
  const std::wstring f = Path("r.ini");
  const std::string before = Get("r.ini");
  struct Case {
    const wchar_t* sec;
    const wchar_t* key;
    const wchar_t* value;
  } cases[] = {
      {L"S", L"k", L"x\r\n[Evil]\r\nplanted=1"},
      {L"S\n[T", L"k", L"v"},
      {L"S", L"a=b", L"v"},
      {L"S", L";k", L"v"},
      {L"S", L"[k]", L"v"},
      {nullptr, L"k", L"v"},
      {L"S", L"k", L"v"},  // the last case is valid: proves the others were refused, not ignored
  };
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(qrvmcomn_WriteProfileStringW(c.sec, c.key, c.value, f.c_str()), KST_E_INVALID_ARG) << i;
  }
  EXPECT_EQ(Get("r.ini"), before);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(cases[6].sec, cases[6].key, cases[6].value, f.c_str()), KST_OK);
  EXPECT_EQ(Get("r.ini"), "[S]\nk=v\n");
}

TEST_F(Profile, NonAsciiNamesAndValues) {
  const std::wstring f = Path("u.ini");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"\u00c9t\u00e9", L"\u65e5\u672c", L"\u00fcber \U0001F600", f.c_str()),
            KST_OK);
  EXPECT_EQ(Get("u.ini"), "[\xc3\x89t\xc3\xa9]\r\n\xe6\x97\xa5\xe6\x9c\xac=\xc3\xbc" "ber \xf0\x9f\x98\x80\r\n");
  qrvmcomn_ProfileCacheClear();
  EXPECT_EQ(Read(L"\u00e9T\u00c9", L"\u65e5\u672c", f).second, L"\u00fcber \U0001F600");
}

// The 8-bit form reads the same file in the system code page (UTF-8 here).
TEST_F(Profile, EightBitFormReadsInTheSystemCodePage) {
  const std::wstring f = Path("u.ini");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"\u00c9t\u00e9", L"\u65e5\u672c", L"\u00fcber \U0001F600", f.c_str()),
            KST_OK);
  qrvmcomn_ProfileCacheClear();
  char buf[32];
  const std::string path = text_WideToUtf8(f);
  EXPECT_EQ(qrvmcomn_GetProfileStringA("\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "", buf, 32,
                                       path.c_str()),
            10);
  EXPECT_STREQ(buf, "\xc3\xbc" "ber \xf0\x9f\x98\x80");
  EXPECT_EQ(qrvmcomn_GetProfileStringA("x", "y", "dflt", buf, 32, path.c_str()), KST_E_NOT_FOUND);
  EXPECT_STREQ(buf, "dflt");
}

TEST_F(Profile, Utf16FileStaysUtf16) {
  Put("p.ini", uaconv_WideToUtf16Bom(L"[Sys]\r\nName=Gr\u00fc\u00dfe\r\nEmoji=\U0001F600\r\n"));
  const std::wstring f = Path("p.ini");
  EXPECT_EQ(Read(L"sys", L"name", f).second, L"Gr\u00fc\u00dfe");
  EXPECT_EQ(Read(L"sys", L"emoji", f).second, L"\U0001F600");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"Sys", L"New", L"\u65e5", f.c_str()), KST_OK);
  const std::string bytes = Get("p.ini");
  EXPECT_EQ(bytes, uaconv_WideToUtf16Bom(L"[Sys]\r\nName=Gr\u00fc\u00dfe\r\nEmoji=\U0001F600\r\nNew=\u65e5\r\n"));
}

TEST_F(Profile, InvalidUtf8KeepsItsBytes) {
  // Latin-1 bytes are not UTF-8: the file is read in the system code page and its untouched
  // lines go back byte for byte.
  Put("l.ini", "[S]\ncaf\xe9=cr\xe8me\nk=1\n");
  const std::wstring f = Path("l.ini");
  EXPECT_EQ(Read(L"S", L"k", f).second, L"1");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"2", f.c_str()), KST_OK);
  EXPECT_EQ(Get("l.ini"), "[S]\ncaf\xe9=cr\xe8me\nk=2\n");
}

TEST_F(Profile, ChangesBehindTheCacheAreSeen) {
  const std::wstring f = Path("c.ini");
  Put("c.ini", "[S]\nk=old\n");
  EXPECT_EQ(Read(L"S", L"k", f).second, L"old");
  Put("c.ini", "[S]\nk=longer\n");  // another writer, different size
  EXPECT_EQ(Read(L"S", L"k", f).second, L"longer");
  // Same size, same file, rewritten in place faster than the time stamps tick: only the
  // content tells these versions apart.
  for (int i = 0; i < 50; ++i) {
    Put("c.ini", "[S]\nk=v" + std::to_string(100 + i) + "\n");
    ASSERT_EQ(Read(L"S", L"k", f).second, L"v" + std::to_wstring(100 + i)) << i;
  }
  fs::remove(dir_ / "c.ini");
  EXPECT_EQ(Read(L"S", L"k", f).first, KST_E_NOT_FOUND);
  // A write after an outside change must build on the outside version, not the cached one.
  Put("c.ini", "[S]\nk=1\nother=kept\n");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"2", f.c_str()), KST_OK);
  EXPECT_EQ(Get("c.ini"), "[S]\nk=2\nother=kept\n");
}

TEST_F(Profile, UnchangedFilesAreNotParsedAgain) {
  const std::wstring f = Path("n.ini");
  Put("n.ini", "[S]\nk=1\n");
  EXPECT_EQ(Read(L"S", L"k", f).second, L"1");
  uint64_t parsed = qrvmcomn_ProfileParseCount();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(L"S", L"k", f).second, L"1");
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"2", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"T", L"j", L"3", f.c_str()), KST_OK);
  EXPECT_EQ(Read(L"S", L"k", f).second, L"2");
  EXPECT_EQ(Read(L"T", L"j", f).second, L"3");
  EXPECT_EQ(qrvmcomn_ProfileParseCount(), parsed);  // own writes refresh the cache in place
}

TEST_F(Profile, TwoProcessesWritingOneFileLoseNothing) {
  std::string self;
  ASSERT_EQ(pfile_GetProgramPath(&self), KST_OK);
  const std::string file = text_WideToUtf8(Path("shared.ini"));
  const std::string go = text_WideToUtf8(Path("go"));
  std::vector<PProcess> writers(2);
  for (size_t w = 0; w < writers.size(); ++w) {
    PStartOptions o;
    o.bInheritEnvironment = false;
    o.environment = {L"KST_PROFILE_TEST_WRITER=" + text_Utf8ToWide(file),
                     L"KST_PROFILE_TEST_PREFIX=" + std::wstring(1, L'a' + static_cast<wchar_t>(w)),
                     L"KST_PROFILE_TEST_GO=" + text_Utf8ToWide(go)};
    ASSERT_EQ(pproc_Start(L"\"" + text_Utf8ToWide(self) + L"\"", o, &writers[w]), KST_OK);
  }
  Put("go", "");
  for (PProcess& p : writers) {
    ASSERT_EQ(pproc_Wait(p, 60'000), KST_OK);
    EXPECT_EQ(p.nExitCode, 0u);
  }
  const std::wstring f = Path("shared.ini");
  std::vector<std::pair<std::wstring, std::wstring>> shared, own;
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Shared", f.c_str(), &shared), kWriterKeys);
  for (const wchar_t* prefix : {L"a", L"b"}) {
    EXPECT_EQ(qrvmcomn_ReadProfileSection((L"Own" + std::wstring(prefix)).c_str(), f.c_str(), &own),
              kWriterKeys / 2);
    for (int i = 0; i < kWriterKeys; ++i) {
      std::wstring sec = i % 2 ? L"Shared" : L"Own" + std::wstring(prefix);
      EXPECT_EQ(Read(sec.c_str(), (prefix + std::to_wstring(i)).c_str(), f).second, L"v" + std::to_wstring(i))
          << prefix << i;
    }
  }
}

// Random edits against a plain map: every read through the cache, and every fresh parse of what
// reached the disk, must agree with it. Catches edits whose stored bytes were not rebuilt.
TEST_F(Profile, RandomEditsReadBackFromCacheAndDisk) {
  struct Case {
    const char* name;
    std::string start;
    const char* sync;  // KST_PROFILE_SYNC
  } cases[] = {
      {"utf8.ini", "; head\n[S0]\nk0=start\n\n; tail of S0\n[S1]\nk1=x\nno final break", "rename"},
      {"utf16.ini", uaconv_WideToUtf16Bom(L"[S2]\r\nk2=\u00e9t\u00e9\r\n[s0]\r\nK3=y\r\n"), "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_SetEnv("KST_PROFILE_SYNC", c.sync);
    Put(c.name, c.start);
    const std::wstring f = Path(c.name);
    std::map<std::wstring, std::map<std::wstring, std::wstring>> model;  // folded names
    qrvmcomn_ProfileCacheClear();
    std::vector<std::wstring> names;
    ASSERT_GE(qrvmcomn_ReadProfileSectionNames(f.c_str(), &names), 1);
    for (const std::wstring& sec : names) {
      std::vector<std::pair<std::wstring, std::wstring>> keys;
      qrvmcomn_ReadProfileSection(sec.c_str(), f.c_str(), &keys);
      for (auto& [k, v] : keys) model[text_FoldCase(sec)][text_FoldCase(k)] = v;
    }
    auto check = [&](int step) {
      for (int si = 0; si < 4; ++si)
        for (int ki = 0; ki < 6; ++ki) {
          std::wstring sec = L"S" + std::to_wstring(si), key = L"k" + std::to_wstring(ki);
          auto [r, text] = Read(sec.c_str(), key.c_str(), f);
          auto sit = model.find(text_FoldCase(sec));
          bool present = sit != model.end() && sit->second.count(text_FoldCase(key));
          ASSERT_EQ(r >= 0, present) << step << " " << sec << "/" << key;
          if (present) {
            ASSERT_EQ(text, sit->second[text_FoldCase(key)]) << step << " " << sec << "/" << key;
          }
        }
    };
    std::mt19937 rng(7);
    for (int step = 0; step < 300; ++step) {
      std::wstring sec = (rng() % 2 ? L"S" : L"s") + std::to_wstring(rng() % 4);
      std::wstring key = L"k" + std::to_wstring(rng() % 6);
      unsigned op = rng() % 20;
      if (op < 13) {
        std::wstring value = L"v" + std::to_wstring(step);
        ASSERT_EQ(qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), f.c_str()), KST_OK);
        model[text_FoldCase(sec)][text_FoldCase(key)] = value;
      } else if (op < 18) {
        ASSERT_EQ(qrvmcomn_DeleteProfileKeyW(sec.c_str(), key.c_str(), f.c_str()), KST_OK);
        if (auto it = model.find(text_FoldCase(sec)); it != model.end()) it->second.erase(text_FoldCase(key));
      } else if (op < 19) {
        ASSERT_EQ(qrvmcomn_DeleteProfileSection(sec.c_str(), f.c_str()), KST_OK);
        model.erase(text_FoldCase(sec));
      } else {
        ASSERT_EQ(qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, f.c_str()), KST_OK);  // flush
      }
      check(step);
      if (step % 25 == 0) {
        qrvmcomn_ProfileCacheClear();
        check(step);
      }
    }
    qrvmcomn_ProfileCacheClear();
    check(300);
    EXPECT_EQ(Get(c.name).substr(0, 2) == "\xFF\xFE", c.start.substr(0, 2) == "\xFF\xFE");
  }
  test_UnsetEnv("KST_PROFILE_SYNC");
}

}  // namespace

namespace {

PFileIdentity IdentityOf(const std::wstring& file) {
  PFileIdentity id;
  EXPECT_EQ(pfile_Stat(text_WideToUtf8(file), &id), KST_OK);
  return id;
}

// Whether this process (or anyone) still holds the lock of the file's directory: a fresh flock
// from here fails while a hold of ours is open.
bool DirectoryLockFree(const std::wstring& file) {
  PFileLockPtr lock;
  return pfile_LockExclusive(text_WideToUtf8(file), 0, &lock) == KST_OK;
}

TEST_F(Profile, BatchIsWrittenOnceAtItsOutermostEnd) {
  const std::wstring f = Path("b.ini");
  Put("b.ini", "[S]\r\nk=old\r\n[Gone]\r\nx=1\r\n");
  const std::string before = Get("b.ini");
  const PFileIdentity id0 = IdentityOf(f);
  const uint64_t replaces = qrvmcomn_ProfileReplaceCount();

  ASSERT_EQ(qrvmcomn_ProfileBeginBatch(f.c_str()), KST_OK);
  ASSERT_EQ(qrvmcomn_ProfileBeginBatch(f.c_str()), KST_OK);  // nested
  EXPECT_FALSE(DirectoryLockFree(f));
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"new", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"n", L"added", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_DeleteProfileSection(L"Gone", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileInt(L"T", L"t", 7, f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"T", L"tmp", L"1", f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_DeleteProfileKeyW(L"T", L"tmp", f.c_str()), KST_OK);
  // Reads in this process see the batch; the disk, which every other process reads, does not.
  EXPECT_EQ(Read(L"S", L"k", f).second, L"new");
  EXPECT_EQ(Read(L"Gone", L"x", f).first, KST_E_NOT_FOUND);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"T", L"t", 0, f.c_str()), 7);
  EXPECT_EQ(Read(L"T", L"tmp", f).first, KST_E_NOT_FOUND);
  qrvmcomn_ProfileCacheClear();  // must not drop the open batch
  EXPECT_EQ(Read(L"S", L"n", f).second, L"added");
  EXPECT_EQ(Get("b.ini"), before);
  EXPECT_EQ(IdentityOf(f), id0);

  EXPECT_EQ(qrvmcomn_ProfileEndBatch(f.c_str()), KST_OK);  // inner: nothing written yet
  EXPECT_EQ(Get("b.ini"), before);
  EXPECT_EQ(qrvmcomn_ProfileReplaceCount(), replaces);
  EXPECT_EQ(qrvmcomn_ProfileEndBatch(f.c_str()), KST_OK);
  EXPECT_EQ(qrvmcomn_ProfileReplaceCount(), replaces + 1);
  EXPECT_NE(IdentityOf(f).nInode, id0.nInode);
  EXPECT_EQ(Get("b.ini"), "[S]\r\nk=new\r\nn=added\r\n[T]\r\nt=7\r\n");
  EXPECT_TRUE(DirectoryLockFree(f));
  EXPECT_EQ(qrvmcomn_ProfileEndBatch(f.c_str()), KST_E_INVALID_ARG);  // none open
}

TEST_F(Profile, BatchWithoutChangesWritesNothing) {
  const std::wstring f = Path("same.ini"), missing = Path("missing.ini");
  Put("same.ini", "[S]\nk=v\n");
  const PFileIdentity id0 = IdentityOf(f);
  const uint64_t replaces = qrvmcomn_ProfileReplaceCount();
  {
    ProfileBatch a(f.c_str()), b(missing.c_str());
    ASSERT_EQ(a.Status(), KST_OK);
    ASSERT_EQ(b.Status(), KST_OK);
    EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"v", f.c_str()), KST_OK);  // same value
    EXPECT_EQ(qrvmcomn_DeleteProfileKeyW(L"S", L"absent", f.c_str()), KST_OK);
    EXPECT_EQ(qrvmcomn_DeleteProfileSection(L"S", missing.c_str()), KST_OK);
    EXPECT_EQ(Read(L"S", L"k", missing).first, KST_E_NOT_FOUND);
    std::vector<std::wstring> names;
    EXPECT_EQ(qrvmcomn_ReadProfileSectionNames(missing.c_str(), &names), KST_E_NOT_FOUND);
  }
  EXPECT_EQ(qrvmcomn_ProfileReplaceCount(), replaces);
  EXPECT_EQ(IdentityOf(f), id0);
  EXPECT_FALSE(fs::exists(dir_ / "missing.ini"));

  // A file the batch makes appears at its end only.
  ProfileBatch c(missing.c_str());
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"N", L"k", L"1", missing.c_str()), KST_OK);
  EXPECT_EQ(Read(L"N", L"k", missing).second, L"1");
  EXPECT_FALSE(fs::exists(dir_ / "missing.ini"));
  EXPECT_EQ(c.End(), KST_OK);
  EXPECT_EQ(Get("missing.ini"), "[N]\r\nk=1\r\n");
}

// A failed end reports the failure, drops the batch's writes, keeps the file as it is on disk
// and frees the lock.
TEST_F(Profile, FailedBatchEndKeepsTheFile) {
  // A name this long leaves no room for the temporary file's suffix: the replace itself fails.
  const std::string longName = std::string(248, 'l') + ".ini";
  struct Case {
    std::string name;
    std::string during;  // written behind the lock by a writer that ignores it; empty: none
  } cases[] = {{longName, ""}, {"changed.ini", "[S]\r\nk=theirs\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12));
    Put(c.name.c_str(), "[S]\r\nk=mine\r\n");
    const std::wstring f = Path(c.name.c_str());
    ASSERT_EQ(qrvmcomn_ProfileBeginBatch(f.c_str()), KST_OK);
    EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"batch", f.c_str()), KST_OK);
    if (!c.during.empty()) Put(c.name.c_str(), c.during);
    const std::string disk = Get(c.name.c_str());
    EXPECT_LT(qrvmcomn_ProfileEndBatch(f.c_str()), 0);
    EXPECT_EQ(Get(c.name.c_str()), disk);
    EXPECT_EQ(Read(L"S", L"k", f).second, c.during.empty() ? L"mine" : L"theirs");
    EXPECT_TRUE(DirectoryLockFree(f));
    EXPECT_EQ(qrvmcomn_ProfileEndBatch(f.c_str()), KST_E_INVALID_ARG);
  }
}

// The system refuses the replace at each of its steps: the write fails, the file and what is
// read from it stay as they were, and the next write works.
TEST_F(Profile, AWriteTheSystemRefusesLeavesTheFileAsItWas) {
  Put("f.ini", "[S]\r\nk=old\r\n");
  const std::wstring f = Path("f.ini");
  ASSERT_EQ(Read(L"S", L"k", f).second, L"old");  // cached
  for (PSysCall call : {PSysCall::Open, PSysCall::Write, PSysCall::Rename}) {
    SCOPED_TRACE(static_cast<int>(call));
    psys_FailNth(call, 1, ENOSPC);
    EXPECT_LT(qrvmcomn_WriteProfileStringW(L"S", L"k", L"new", f.c_str()), 0);
    psys_ClearFaults();
    EXPECT_EQ(Get("f.ini"), "[S]\r\nk=old\r\n");
    EXPECT_EQ(Read(L"S", L"k", f).second, L"old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary was left";
  }
  EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"k", L"new", f.c_str()), KST_OK);
  EXPECT_EQ(Read(L"S", L"k", f).second, L"new");
}

// A read-only file is not written (the replace by rename needs only the folder's permission):
// the write fails and the file keeps its bytes and its mode.
TEST_F(Profile, AReadOnlyFileIsNotWritten) {
  Put("ro.ini", "[S]\r\nk=old\r\n");
  fs::permissions(dir_ / "ro.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::wstring f = Path("ro.ini");
  EXPECT_LT(qrvmcomn_WriteProfileStringW(L"S", L"k", L"new", f.c_str()), 0);
  EXPECT_LT(qrvmcomn_WriteProfileStringW(L"S", nullptr, nullptr, f.c_str()), 0);
  EXPECT_EQ(Get("ro.ini"), "[S]\r\nk=old\r\n");
  EXPECT_EQ(Read(L"S", L"k", f).second, L"old");
  EXPECT_EQ(fs::status(dir_ / "ro.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Writable again, so the folder can go (Windows deletes no read-only file).
  fs::permissions(dir_ / "ro.ini", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Profile, WritesBesideAnOpenBatchDoNotWait) {
  const std::wstring a = Path("a.ini"), b = Path("b.ini");
  {
    ProfileBatch batch(a.c_str());
    ASSERT_EQ(batch.Status(), KST_OK);
    // Another file of the directory, from this thread and another: written at once.
    EXPECT_EQ(qrvmcomn_WriteProfileStringW(L"S", L"main", L"1", b.c_str()), KST_OK);
    int32_t r = -1, ra = -1;
    std::thread t([&] {
      r = qrvmcomn_WriteProfileStringW(L"S", L"thread", L"2", b.c_str());
      ra = qrvmcomn_WriteProfileStringW(L"S", L"thread", L"3", a.c_str());  // joins the batch
    });
    t.join();
    EXPECT_EQ(r, KST_OK);
    EXPECT_EQ(ra, KST_OK);
    EXPECT_EQ(Get("b.ini"), "[S]\r\nmain=1\r\nthread=2\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "a.ini"));
  }
  EXPECT_EQ(Get("a.ini"), "[S]\r\nthread=3\r\n");
  EXPECT_TRUE(DirectoryLockFree(a));
}

// Another process that writes the file during a batch waits for its end and then adds its keys:
// it never sees half a batch and neither side's writes are lost.
TEST_F(Profile, OtherProcessWaitsForTheBatch) {
  std::string self;
  ASSERT_EQ(pfile_GetProgramPath(&self), KST_OK);
  const std::wstring f = Path("shared.ini");
  ASSERT_EQ(qrvmcomn_ProfileBeginBatch(f.c_str()), KST_OK);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(qrvmcomn_WriteProfileStringW(L"Batch", (L"b" + std::to_wstring(i)).c_str(), L"x", f.c_str()), KST_OK);
  PStartOptions o;
  o.bInheritEnvironment = false;
  o.environment = {L"KST_PROFILE_TEST_WRITER=" + f, L"KST_PROFILE_TEST_PREFIX=a",
                   L"KST_PROFILE_TEST_GO=" + Path("go")};
  PProcess writer;
  ASSERT_EQ(pproc_Start(L"\"" + text_Utf8ToWide(self) + L"\"", o, &writer), KST_OK);
  Put("go", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the lock
  EXPECT_FALSE(fs::exists(dir_ / "shared.ini"));
  EXPECT_EQ(qrvmcomn_ProfileEndBatch(f.c_str()), KST_OK);
  ASSERT_EQ(pproc_Wait(writer, 60'000), KST_OK);
  EXPECT_EQ(writer.nExitCode, 0u);
  std::vector<std::pair<std::wstring, std::wstring>> keys;
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Batch", f.c_str(), &keys), 50);
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Shared", f.c_str(), &keys), kWriterKeys / 2);
  EXPECT_EQ(qrvmcomn_ReadProfileSection(L"Owna", f.c_str(), &keys), kWriterKeys / 2);
}

}  // namespace

// The one-pass form of in-memory sets gives the bytes of the same sets made one by one (new and
// existing sections, a replaced value, a removal, a value with blanks, a UTF-16LE text), and a
// refused entry anywhere in the run leaves the bytes untouched.
TEST(ProfileBytes, SetsInOnePassEqualTheSetsOneByOne) {
  const std::vector<ProfileEntry> run = {
      {L"General", L"AppID", L"13"},        {L"B", L"x", L"  padded  "}, {L"General", L"AppID", L"14"},
      {L"Old", L"gone", nullptr},           {L"b", L"Y", L""},           {L"General", L"CRC", L"42"}};
  const std::string utf16("\xFF\xFE[\0O\0l\0d\0]\0\r\0\n\0g\0o\0n\0e\0=\0\x31\0\r\0\n\0", 30);
  for (const std::string& start : {std::string(), std::string("[Old]\r\ngone=1\r\nkeep=2\r\n"), utf16}) {
    std::string single = start, batch = start;
    for (const ProfileEntry& e : run)
      ASSERT_EQ(qrvmcomn_WriteProfileStringInBytes(&single, e.section, e.key, e.value), KST_OK);
    ASSERT_EQ(qrvmcomn_WriteProfileStringsInBytes(&batch, run.data(), run.size()), KST_OK);
    EXPECT_EQ(batch, single);
    EXPECT_NE(batch, start);

    std::vector<ProfileEntry> refused = run;
    refused.push_back({L"General", L"bad=key", L"v"});
    std::string untouched = start;
    EXPECT_EQ(qrvmcomn_WriteProfileStringsInBytes(&untouched, refused.data(), refused.size()), KST_E_INVALID_ARG);
    EXPECT_EQ(untouched, start);
  }
}
