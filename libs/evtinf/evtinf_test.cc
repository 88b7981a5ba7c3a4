// The event file writer: keys and their order, time texts, names, the checksum.
#include "libs/evtinf/evtinf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/env_test_util.h"
#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the line ends as written, which the checksum test depends on. A file that
// cannot be opened reads as "".
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own root with a runtime directory and an event directory. Only "run" is
// created in SetUp: "Event" is left for the writer to make, or for a test that needs files there
// first.
class EvtInfWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kst-evtinf-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "run");
    test_SetEnv("KST_RUNTIME_DIR", (root / "run").string().c_str());
    dir = root / "Event";
  }
  void TearDown() override {
    test_UnsetEnv("KST_RUNTIME_DIR");
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The event keeps the two text pointers as they are, so the texts must outlive it; the tests
  // pass literals. The mutex stays required and the first number stays 0, which lets the writer
  // pick its own starting point.
  EvtInfEvent Event(const wchar_t* desc, const wchar_t* params) const {
    EvtInfEvent e;
    e.sDir = text_Utf8ToWide(dir.string());
    e.sExtension = L"evt";
    e.sAgentGuid = L"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
    e.sSoftwareVersion = L"2.0.0.0";
    e.nEventId = 2208;
    e.nSeverity = 1;
    e.pszDescription = desc;
    e.pszParameters = params;
    e.tNow = 1015687805;  // 2002-03-09 15:30:05 UTC
    return e;
  }
  // Throws when the directory is missing, so call it only after a write has succeeded. The order
  // of the entries is unspecified; the tests use just their number.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> v;
    for (auto& d : fs::directory_iterator(dir)) v.push_back(d.path());
    return v;
  }
  fs::path root, dir;
};

// The key lines of the file in order, "section/key=value".
std::vector<std::string> KeyLines(const std::string& bytes) {
  std::vector<std::string> out;
  std::istringstream in(bytes);
  std::string line, section;
  while (std::getline(in, line)) {
    // getline cuts at '\n' only, so the '\r' of a CRLF line end is still there and would spoil the
    // comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line[0] == '[') {
      // "[General]" has 9 characters; 7 of them from index 1 give "General".
      section = line.substr(1, line.size() - 2);
    } else if (!line.empty()) {
      // The section goes in front because MessageID occurs in both HWNStandardMIB and
      // AppStandardMIB.
      out.push_back(section + "/" + line);
    }
  }
  return out;
}

TEST_F(EvtInfWrite, WritesEveryKeyInOrderWithEmptyParametersAndAValidChecksum) {
  std::wstring path;
  ASSERT_EQ(evtinf_WriteEventFile(Event(L"Computer X: no proof.", L""), &path), KST_OK);
  const std::string name = fs::path(text_WideToUtf8(path)).filename().string();
  EXPECT_EQ(name.substr(0, 3), "qrv");
  EXPECT_EQ(fs::path(name).extension(), ".evt");
  ASSERT_EQ(Files().size(), 1u) << "no temporary file stays behind";

  const std::string bytes = ReadAll(text_WideToUtf8(path));
  const std::vector<std::string> lines = KeyLines(bytes);
  // 4 keys in General with CRC, 16 in QRVStandardMIB, 27 in HWNStandardMIB and 4 in AppStandardMIB
  // make 51. A key added to the writer's table changes this number and shifts the indexes below.
  ASSERT_EQ(lines.size(), 51u);
  const std::vector<std::string> head = {
      "General/AppID=13", "General/EventID=2208", "General/AgentGUID={3F2504E0-4F89-41D3-9A0C-0305E82C3301}"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), head);
  // CRC is added after all other keys are laid out, yet lands at the end of its own section, hence
  // index 3 and not 50.
  EXPECT_EQ(lines[3].substr(0, 12), "General/CRC=");
  EXPECT_EQ(lines[4], "QRVStandardMIB/SoftwareName=Kst Agent");
  EXPECT_EQ(lines[5], "QRVStandardMIB/SoftwareVersion=2.0.0.0");
  // The fixed tNow makes the UTC text exact. LocalTime at index 7 depends on the zone of the
  // machine and is left unchecked.
  EXPECT_EQ(lines[6], "QRVStandardMIB/GMTTime=2002  3  9 15:30:05");
  EXPECT_EQ(lines[8], "QRVStandardMIB/LongDescript=Computer X: no proof.");
  EXPECT_EQ(lines[10], "QRVStandardMIB/Severity=1");
  EXPECT_EQ(lines[11], "QRVStandardMIB/ShortDescript=Computer X: no proof.");
  // Only the key is compared here and for UserName and OSName, as their values come from the
  // machine that runs the test.
  EXPECT_EQ(lines[12].substr(0, 28), "QRVStandardMIB/ComputerName=");
  EXPECT_EQ(lines[20], "HWNStandardMIB/MessageID=2208");
  EXPECT_EQ(lines[27].substr(0, 24), "HWNStandardMIB/UserName=");
  EXPECT_EQ(lines[28].substr(0, 22), "HWNStandardMIB/OSName=");
  const std::vector<std::string> tail = {"AppStandardMIB/ApplicationID=13", "AppStandardMIB/MessageID=2208",
                                         "AppStandardMIB/Parameters=", "AppStandardMIB/MessageBody="};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), tail);

  // The reader's check: without the "CRC" key the bytes give the stored checksum.
  std::string without = bytes;
  // The null value removes the key, which brings back the bytes AddChecksum computed the sum over.
  ASSERT_EQ(qrvmcomn_WriteProfileStringInBytes(&without, L"General", L"CRC", nullptr), KST_OK);
  uint32_t crc = 0;
  ASSERT_EQ(qrvmcomn_CrcBuffer(without.data(), without.size(), &crc), KST_OK);
  std::wstring stored;
  ASSERT_EQ(qrvmcomn_GetProfileStringInBytes(bytes, L"General", L"CRC", &stored), KST_OK);
  EXPECT_EQ(stored, std::to_wstring(crc));
}

TEST_F(EvtInfWrite, TimeTextsArePaddedWithSpaces) {
  struct Case {
    int year, mon, day, h, m, s;
    const wchar_t* text;
  } cases[] = {
      {2002, 3, 9, 15, 30, 5, L"2002  3  9 15:30:05"},
      {2026, 12, 19, 0, 0, 0, L"2026 12 19 00:00:00"},
      {1999, 1, 31, 23, 59, 59, L"1999  1 31 23:59:59"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so March 2002 is stored as 102 and 2;
    // evtinf_FormatTime adds both back.
    t.tm_year = c.year - 1900, t.tm_mon = c.mon - 1, t.tm_mday = c.day, t.tm_hour = c.h, t.tm_min = c.m,
    t.tm_sec = c.s;
    EXPECT_EQ(evtinf_FormatTime(t), c.text);
  }
}

TEST_F(EvtInfWrite, MissingTextsFailAndLeaveNothing) {
  EXPECT_EQ(evtinf_WriteEventFile(Event(nullptr, L""), nullptr), KST_E_FAIL);
  EXPECT_EQ(evtinf_WriteEventFile(Event(L"d", nullptr), nullptr), KST_E_FAIL);
  // The directory may be missing or empty; exists is asked first because is_empty throws for a
  // missing path.
  EXPECT_FALSE(fs::exists(dir) && !fs::is_empty(dir));
}

// Left-over files hold the first numbers the writer tries, as event files of either kind or as
// someone's temporary file: it goes on to the next number and touches none of them.
TEST_F(EvtInfWrite, LeftOverFilesOfADrawnNumberAreNeverTouched) {
  fs::create_directories(dir);
  for (const char* name : {"qrv100.evt", "qrv101.tef", "qrv102.tmp"}) std::ofstream(dir / name) << "old";
  EvtInfEvent e = Event(L"d", L"p");
  // The writer tries 0x100 first and counts up. 0x100 and 0x101 fall to the check of the two event
  // names; 0x102 passes it, but creating its ".tmp" fails because that file exists; 0x103 is free.
  e.nFirstNumber = 0x100;
  std::wstring path;
  ASSERT_EQ(evtinf_WriteEventFile(e, &path), KST_OK);
  EXPECT_EQ(fs::path(text_WideToUtf8(path)).filename(), "qrv103.evt");
  for (const char* name : {"qrv100.evt", "qrv101.tef", "qrv102.tmp"}) EXPECT_EQ(ReadAll(dir / name), "old") << name;
  // Three old files and one new event: the new temporary file was renamed, not copied.
  EXPECT_EQ(Files().size(), 4u);
  // The agent's next event does not reuse the number a program's "tef" file has.
  e.sExtension = L"tef";
  // The search starts at 0x100 again and passes over four numbers, since qrv103.evt from the first
  // write also blocks qrv103.tef.
  ASSERT_EQ(evtinf_WriteEventFile(e, &path), KST_OK);
  EXPECT_EQ(fs::path(text_WideToUtf8(path)).filename(), "qrv104.tef");
}

}  // namespace
