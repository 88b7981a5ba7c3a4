/*
 * Exercises the common library's calls, mostly through tables of cases run in a loop, with the
 * wide and 8-bit forms given the same rows where both exist. Output variables are usually
 * preloaded with junk, so a call that forgets to write or clear its result is noticed. For the
 * version stamps, small ELF and PE images are built in memory: Note lays out the note record,
 * MakeElf or MakePe wraps it in a file image, and the fixture's Write stores that in a temporary
 * folder whose path goes to both stamp readers.
 */
#include "libs/comn/misc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/plugin_version.h"

// This test program carries a version note of its own, read back below.
KST_PLUGIN_VERSION("3.07.12.5");

namespace {

namespace fs = std::filesystem;

TEST(MiscCrc, KnownVectors) {
  struct Case {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"123456789", 0xCBF43926u},
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) {
    // The preset differs from each expected value, so the empty text's result of 0 must really
    // have been written.
    uint32_t crc = 0xDEADBEEF;
    EXPECT_EQ(qrvmcomn_CrcBuffer(c.text, std::strlen(c.text), &crc), KST_OK) << c.text;
    EXPECT_EQ(crc, c.crc) << c.text;
  }
  uint32_t crc = 7;
  // Null data is legal only together with a length of 0; the same pointer with 3 bytes is refused
  // below.
  EXPECT_EQ(qrvmcomn_CrcBuffer(nullptr, 0, &crc), KST_OK);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(qrvmcomn_CrcBuffer(nullptr, 3, &crc), KST_E_INVALID_ARG);
  EXPECT_EQ(qrvmcomn_CrcBuffer("x", 1, nullptr), KST_E_INVALID_ARG);
}

TEST(MiscGuid, FormVersionAndUniqueness) {
  // The fixed "4" opening the third group is the GUID version, and [89AB] opening the fourth is
  // the variant; the other digits are free.
  const std::wregex form(
      LR"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  std::set<std::wstring> seen;
  for (int i = 0; i < 1000; ++i) {
    // 38 characters plus the terminator, the smallest room that is accepted.
    wchar_t g[39];
    ASSERT_NE(qrvmcomn_create_guid(0, g, 39), 0);
    ASSERT_TRUE(std::regex_match(g, form)) << text_WideToUtf8(g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);

  char a[64];
  ASSERT_NE(qrvmcomn_create_guid(0, a, sizeof a), 0);
  EXPECT_TRUE(std::regex_match(text_Utf8ToWide(a), form)) << a;

  // One short: the text alone would fit, the terminator would not. The old content must be
  // replaced by "".
  wchar_t small[38] = L"old";
  EXPECT_EQ(qrvmcomn_create_guid(0, small, 38), 0);
  EXPECT_EQ(small[0], L'\0');
}

// The date of a stamp as yyyymmdd, for comparing with the calendar.
std::wstring DateOf(std::chrono::system_clock::time_point t) {
  // Rounding down to whole days of the system clock gives the UTC date, so this helper suits only
  // the GMT stamp.
  auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  wchar_t s[16];
  std::swprintf(s, 16, L"%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return s;
}

TEST(MiscTimeStamp, FourteenDigitsNonDecreasingAndUtcDate) {
  const std::wregex digits(LR"(\d{14})");
  // Both functions share one signature, so the same checks run through a pointer to each.
  for (auto* fn : {&qrvmcomn_CreateLocalTimeStampW, &qrvmcomn_CreateGmtTimeStampW}) {
    wchar_t a[15], b[32];
    ASSERT_EQ(fn(a, 15), KST_OK);
    ASSERT_EQ(fn(b, 32), KST_OK);
    EXPECT_TRUE(std::regex_match(a, digits)) << text_WideToUtf8(a);
    EXPECT_TRUE(std::regex_match(b, digits)) << text_WideToUtf8(b);
    // With a fixed width of 14 digits and the largest unit first, comparing as text is comparing
    // by time. Equal stamps are accepted, since both calls usually fall within the same second.
    EXPECT_LE(std::wstring(a), std::wstring(b));
    // Room for the 14 digits but not for the terminator.
    wchar_t small[14] = L"x";
    EXPECT_EQ(fn(small, 14), KST_E_MORE_DATA);
    EXPECT_EQ(small[0], L'\0');
    EXPECT_EQ(fn(nullptr, 15), KST_E_INVALID_ARG);
  }
  // The clock is read on both sides of the call because midnight may pass in between; the stamp's
  // date must then equal one of the two.
  auto before = std::chrono::system_clock::now();
  wchar_t g[15];
  ASSERT_EQ(qrvmcomn_CreateGmtTimeStampW(g, 15), KST_OK);
  auto after = std::chrono::system_clock::now();
  std::wstring date(g, 8);
  EXPECT_TRUE(date == DateOf(before) || date == DateOf(after)) << text_WideToUtf8(g);
}

TEST(MiscPlatform, MatchTable) {
  struct Case {
    const wchar_t* platform;
    const wchar_t* list;
    int32_t want;
  } cases[] = {
      {L"Linux:6:1:0", L"Linux:6:1:0", 0},
      {L"Linux:6:1:0", L"linux:6:1:0", 0},          // names without case
      {L"Linux:6:1:0", L"Linux:06:01:0", 0},        // numbers by value
      {L"Linux:6:1:0", L"Linux:6:2:0", 1},
      {L"Linux:6:1:0", L"WinNT:4:0:6|Linux:6:*:*", 0},
      {L"Linux:6:1:0", L"WinNT:4:0:6; Linux:6 ", 0},  // ";" and blanks, trailing fields left off
      {L"Linux:6:1:0", L"Linux:5|WinNT", 1},
      {L"Linux:6:1:0", L"*", 0},
      {L"Linux:6:1:0", L"*:7", 1},
      {L"Linux:6:1:0", L"Linux:6:1:0:*", 0},        // an extra field matches only "*"
      {L"Linux:6:1:0", L"Linux:6:1:0:2", 1},
      {L"Linux:6:1:0", L"Linu", 1},                 // no prefix matching
      {L"Linux:6:1:0", L"", 0},                     // no restriction
      {L"Linux:6:1:0", L" | ; ", 0},
      {L"Linux:6:1:0", nullptr, 0},
      {L"Linux:6:1:0", L"Linux:1:6:0", 1},          // fields by position
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrvmcomn_IsPlatformMatch(c.platform, c.list), c.want)
        << text_WideToUtf8(c.platform) << " in " << (c.list ? text_WideToUtf8(c.list) : "(none)");
    // A null list has no text to convert, so that row runs through the wide form only.
    if (c.list) {
      EXPECT_EQ(qrvmcomn_IsPlatformMatch(text_WideToUtf8(c.platform).c_str(),
                                         text_WideToUtf8(c.list).c_str()),
                c.want);
    }
  }
  // The cast selects the wide overload; a bare nullptr would fit both and not compile.
  EXPECT_EQ(qrvmcomn_IsPlatformMatch(static_cast<const wchar_t*>(nullptr), L"*"), KST_E_INVALID_ARG);
}

TEST(MiscPath, AppendSeparator) {
  struct Case {
    const wchar_t* in;
    size_t room;
    KstStatus want;
    const wchar_t* out;
  } cases[] = {
      {L"/opt/x", 16, KST_OK, L"/opt/x/"},
      {L"/opt/x/", 16, KST_OK, L"/opt/x/"},
      {L"Prod\\1.0\\0409", 16, KST_OK, L"Prod\\1.0\\0409\\"},  // backslash-only names keep "\"
      {L"Prod\\1.0\\", 16, KST_OK, L"Prod\\1.0\\"},
      {L"a\\b/c", 16, KST_OK, L"a\\b/c/"},
      {L"name", 16, KST_OK, L"name/"},
      {L"abcd", 6, KST_OK, L"abcd/"},                 // exactly fits
      {L"abcd", 5, KST_E_MORE_DATA, L"abcd"},         // no room: unchanged
      {L"", 16, KST_E_INVALID_ARG, L""},
  };
  // The room passed may be smaller than the real 16-character arrays, so the function has to go by
  // the number it is told. "abcd" needs 4 + 1 + 1 = 6: room 6 succeeds and room 5 must leave the
  // text unchanged.
  for (const Case& c : cases) {
    wchar_t buf[16];
    text_CopyBounded(buf, 16, c.in);
    EXPECT_EQ(qrvmcomn_append_backslash_check(buf, c.room), c.want) << text_WideToUtf8(c.in);
    EXPECT_STREQ(buf, c.out);
    char a[16];
    text_CopyBounded(a, 16, text_WideToUtf8(c.in));
    EXPECT_EQ(qrvmcomn_append_backslash_check(a, c.room), c.want);
    EXPECT_EQ(std::string(a), text_WideToUtf8(c.out));
  }
}

TEST(MiscDecode, HexTable) {
  struct Case {
    const wchar_t* text;
    size_t room, outRoom;
    KstStatus want;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {L"0A1bFF00", 260, 40, KST_OK, {0x0A, 0x1B, 0xFF, 0x00}},
      {L"", 260, 40, KST_OK, {}},
      {L"0A1bFF00", 4, 40, KST_OK, {0x0A, 0x1B}},  // the text ends after `room` characters
      {L"0A1", 260, 40, KST_E_INVALID_ARG, {}},
      {L"0G", 260, 40, KST_E_INVALID_ARG, {}},
      {L"0A 1B", 260, 40, KST_E_INVALID_ARG, {}},
      {L"0A1B", 260, 1, KST_E_MORE_DATA, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[40];
    // Filling with 0xAA lets the zero check below tell a wiped buffer from one that was never
    // touched.
    std::memset(out, 0xAA, sizeof out);
    size_t len = 99;
    EXPECT_EQ(qrvmcomn_DecodeString(c.text, c.room, out, c.outRoom, &len), c.want)
        << text_WideToUtf8(c.text);
    // The rows that fail list no bytes, so this also requires the length to be 0 for them.
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.bytes) << text_WideToUtf8(c.text);
    if (kst_failed(c.want)) {
      EXPECT_EQ(len, 0u);
      // Only the room the function was told of must be zero. In the KST_E_MORE_DATA row that is 1
      // byte, and the other 39 still belong to the caller.
      for (size_t i = 0; i < c.outRoom; ++i) EXPECT_EQ(out[i], 0) << "output not wiped";
    }
    size_t len8 = 99;
    uint8_t out8[40];
    EXPECT_EQ(qrvmcomn_DecodeString(text_WideToUtf8(c.text).c_str(), c.room, out8, c.outRoom, &len8),
              c.want);
    EXPECT_EQ(len8, len);
  }
  // 40 bytes exactly, as the installer decodes a password.
  std::string forty(80, 'f');
  uint8_t out[40];
  size_t len = 0;
  // 80 digits make 40 bytes, which fill the output room to the last byte and must still succeed.
  // The text ends at its terminator, well before 260 characters.
  EXPECT_EQ(qrvmcomn_DecodeString(forty.c_str(), 260, out, 40, &len), KST_OK);
  EXPECT_EQ(len, 40u);
}

// ---- version stamps ----

class MiscVersion : public ::testing::Test {
 protected:
  // Two random numbers in the folder name keep test runs that happen at the same time out of each
  // other's files.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst_misc_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::wstring Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned to be read.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return text_Utf8ToWide(p.string());
  }

  fs::path dir_;
};

// Writes the low `bytes` bytes of v in little-endian order, whatever the host's own order: 0x8664
// in 2 bytes becomes 64 86. The vector must already be long enough, as the index is not checked.
void Put(std::vector<uint8_t>* b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A small ELF64 file: header, section `sectionName` holding `note`, the name table and the
// section headers (null, note, names). `noteOffsetShift` moves the note's recorded offset.
std::vector<uint8_t> MakeElf(const std::string& sectionName, const std::vector<uint8_t>& note,
                             uint64_t noteOffsetShift = 0, uint8_t dataKind = 1) {
  // The explicit lengths 1 and 11 keep the embedded zero bytes, at which a plain C string would
  // end. The section name therefore starts at offset 1, after the empty name at 0.
  std::string names = std::string("\0", 1) + sectionName + std::string("\0.shstrtab\0", 11);
  // Section headers start at the next multiple of 8. For the note "2.1" (20 bytes) and
  // ".note.kst.version" (17 characters), the names start at 84 and take 29 bytes, and 113 rounds
  // up to 120.
  size_t noteOff = 64, namesOff = noteOff + note.size(), shOff = (namesOff + names.size() + 7) & ~7u;
  // Zero filling also supplies the null section, header 0, which is never written below.
  std::vector<uint8_t> b(shOff + 3 * 64, 0);
  std::memcpy(b.data(), "\x7f" "ELF", 4);
  b[4] = 2;
  // 1 marks little-endian data and 2 big-endian. Only this mark changes; the fields are still
  // written little-endian, so the reader has to reject the file by the mark itself.
  b[5] = dataKind;
  b[6] = 1;
  // These fields lead the reader to the names: the offset of the section headers, the header
  // sizes, the count of 3, and index 2 for the name table.
  Put(&b, 0x28, shOff, 8);
  Put(&b, 0x34, 64, 2);
  Put(&b, 0x3A, 64, 2);
  Put(&b, 0x3C, 3, 2);
  Put(&b, 0x3E, 2, 2);
  std::memcpy(&b[noteOff], note.data(), note.size());
  std::memcpy(&b[namesOff], names.data(), names.size());
  auto section = [&](int i, uint32_t name, uint32_t type, uint64_t off, uint64_t size) {
    size_t at = shOff + 64 * i;
    Put(&b, at, name, 4);
    Put(&b, at + 4, type, 4);
    Put(&b, at + 24, off, 8);
    Put(&b, at + 32, size, 8);
  };
  // The shift changes only the recorded offset; the note's bytes stay at noteOff.
  section(1, 1, 7 /* note */, noteOff + noteOffsetShift, note.size());
  // Skips the leading zero byte, the section name and its terminator to reach ".shstrtab".
  section(2, static_cast<uint32_t>(1 + sectionName.size() + 1), 3, namesOff, names.size());
  return b;
}

// A small PE file: the DOS header pointing at "PE\0\0", a COFF header with no optional header,
// one section `sectionName` whose file bytes (padded to 512 as a linker does) hold `note`.
std::vector<uint8_t> MakePe(const std::string& sectionName, const std::vector<uint8_t>& note) {
  // A 28-byte note occupies 512 bytes in the file, so the size in the file and the size in memory
  // differ, as in a linked program.
  const size_t rawOff = 0x200, rawSize = (note.size() + 511) & ~size_t{511};
  std::vector<uint8_t> b(rawOff + rawSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put(&b, 0x3C, 0x40, 4);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  Put(&b, 0x44, 0x8664, 2);
  Put(&b, 0x46, 1, 2);  // one section
  // The section table starts at 0x40 + 24 = 0x58 because the optional header's size is left at 0.
  // The name field is 8 bytes: ".kstver" leaves a zero at its end, while ".kstvers" fills it with
  // no terminator.
  std::memcpy(&b[0x58], sectionName.data(), std::min<size_t>(8, sectionName.size()));
  Put(&b, 0x58 + 8, note.size(), 4);
  Put(&b, 0x58 + 16, rawSize, 4);
  Put(&b, 0x58 + 20, rawOff, 4);
  std::memcpy(&b[rawOff], note.data(), note.size());
  return b;
}

std::vector<uint8_t> Note(const std::string& owner, const std::string& text, uint32_t type = 1) {
  auto pad = [](size_t n) { return (n + 3) & ~size_t{3}; };
  std::vector<uint8_t> n(12 + pad(owner.size() + 1) + pad(text.size() + 1), 0);
  Put(&n, 0, owner.size() + 1, 4);
  Put(&n, 4, text.size() + 1, 4);
  Put(&n, 8, type, 4);
  std::memcpy(&n[12], owner.c_str(), owner.size());
  std::memcpy(&n[12 + pad(owner.size() + 1)], text.c_str(), text.size());
  return n;
}

TEST_F(MiscVersion, ReadsTheNoteOfThisTestProgram) {
  const char* bin = std::getenv("KST_TEST_BINARY_DIR");
  // The path of the running program comes from the environment, so without the variable the test
  // is skipped, not failed.
  if (!bin) GTEST_SKIP() << "KST_TEST_BINARY_DIR not set (run through CTest)";
#if defined(_WIN32)
  std::wstring self = text_Utf8ToWide(std::string(bin) + "/libs/comn/kst_comn_misc_tests.exe");
#else
  std::wstring self = text_Utf8ToWide(std::string(bin) + "/libs/comn/kst_comn_misc_tests");
#endif
  wchar_t buf[260];
  ASSERT_EQ(qrvmcomn_GetFileResourceStringVersionStamp(self.c_str(), buf, 260), KST_OK);
  // The string form keeps the zero of "07" while the numeric form drops it, which shows that the
  // two calls differ.
  EXPECT_STREQ(buf, L"3.07.12.5");
  ASSERT_EQ(qrvmcomn_GetFileResourceVersionStamp(self.c_str(), buf, 260), KST_OK);
  EXPECT_STREQ(buf, L"3.7.12.5");
  wchar_t small[9] = L"x";
  EXPECT_EQ(qrvmcomn_GetFileResourceVersionStamp(self.c_str(), small, 8), KST_E_MORE_DATA);
  EXPECT_EQ(small[0], L'\0');
}

// Each row gives one file and the result expected from both readers. A note with unsuitable text,
// such as "1.65536", still succeeds in the string form and fails only in the numeric one; a file
// without a usable note fails in both.
TEST_F(MiscVersion, CraftedFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    KstStatus wantString;
    const wchar_t* text;
    KstStatus wantNumeric;
    const wchar_t* numeric;
  } cases[] = {
      {"short form", MakeElf(".note.kst.version", Note("KST", "2.1")), KST_OK, L"2.1", KST_OK,
       L"2.1.0.0"},
      {"two notes, ours second",
       MakeElf(".note.kst.version", [] {
         auto a = Note("GNU", "x"), b = Note("KST", "1.0.0.9");
         // The notes lie back to back in one section, so the reader must step over the "GNU" note
         // by its padded sizes to find the second.
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }()),
       KST_OK, L"1.0.0.9", KST_OK, L"1.0.0.9"},
      {"text, not numbers", MakeElf(".note.kst.version", Note("KST", "1.x beta")), KST_OK,
       L"1.x beta", KST_E_CORRUPT, L""},
      {"part too large", MakeElf(".note.kst.version", Note("KST", "1.65536")), KST_OK, L"1.65536",
       KST_E_CORRUPT, L""},
      {"five parts", MakeElf(".note.kst.version", Note("KST", "1.2.3.4.5")), KST_OK, L"1.2.3.4.5",
       KST_E_CORRUPT, L""},
      {"other owner", MakeElf(".note.kst.version", Note("KSX", "1.2.3.4")), KST_E_FAIL, L"",
       KST_E_FAIL, L""},
      {"other type", MakeElf(".note.kst.version", Note("KST", "1.2.3.4", 2)), KST_E_FAIL, L"",
       KST_E_FAIL, L""},
      {"other section", MakeElf(".note.kst.versio", Note("KST", "1.2.3.4")), KST_E_FAIL, L"",
       KST_E_FAIL, L""},
      {"note beyond the file", MakeElf(".note.kst.version", Note("KST", "1.2.3.4"), 1u << 20),
       KST_E_FAIL, L"", KST_E_FAIL, L""},
      {"big endian", MakeElf(".note.kst.version", Note("KST", "1.2.3.4"), 0, 2), KST_E_FAIL, L"",
       KST_E_FAIL, L""},
      {"truncated note", MakeElf(".note.kst.version", [] {
         auto n = Note("KST", "1.2.3.4");
         // Offset 4 of a note holds the descriptor size; 4096 reaches far past the 24 bytes
         // present.
         Put(&n, 4, 4096, 4);  // descriptor size larger than the section
         return n;
       }()),
       KST_E_FAIL, L"", KST_E_FAIL, L""},
      {"PE image", MakePe(".kstver", Note("KST", "4.2.0.17")), KST_OK, L"4.2.0.17", KST_OK,
       L"4.2.0.17"},
      {"PE, other section", MakePe(".kstvers", Note("KST", "4.2.0.17")), KST_E_FAIL, L"",
       KST_E_FAIL, L""},
      {"PE header cut", [] {
         auto b = MakePe(".kstver", Note("KST", "4.2.0.17"));
         // 0x50 bytes are enough for the first 64-byte read, but the PE header at 0x40 needs 24
         // bytes and would end at 0x58, so the second read has to fail.
         b.resize(0x50);
         return b;
       }(),
       KST_E_FAIL, L"", KST_E_FAIL, L""},
      {"not ELF", std::vector<uint8_t>(200, 'A'), KST_E_FAIL, L"", KST_E_FAIL, L""},
      {"empty file", {}, KST_E_FAIL, L"", KST_E_FAIL, L""},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::wstring path = Write("f" + std::to_string(i++) + ".so", c.file);
    wchar_t buf[260] = L"old";
    EXPECT_EQ(qrvmcomn_GetFileResourceStringVersionStamp(path.c_str(), buf, 260), c.wantString)
        << c.what;
    EXPECT_STREQ(buf, c.text) << c.what;
    // Puts the junk back, so the numeric call is also seen to clear the buffer itself.
    wcscpy(buf, L"old");
    EXPECT_EQ(qrvmcomn_GetFileResourceVersionStamp(path.c_str(), buf, 260), c.wantNumeric) << c.what;
    EXPECT_STREQ(buf, c.numeric) << c.what;
  }
  // This name is never written, so opening fails. That gives KST_E_NOT_FOUND, whereas the empty
  // file above can be opened and gives KST_E_FAIL.
  std::wstring missing = text_Utf8ToWide((dir_ / "missing.so").string());
  wchar_t buf[260];
  EXPECT_EQ(qrvmcomn_GetFileResourceVersionStamp(missing.c_str(), buf, 260), KST_E_NOT_FOUND);
}

}  // namespace
