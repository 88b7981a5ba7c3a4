// The server's reading of event files: the fields and the checksum check of a file as the
// agent's writer made it and its collection sent it.
#include "server/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "libs/evtinf/evtinf.h"
#include "libs/uaconv/uaconv.h"

namespace {

namespace fs = std::filesystem;

// Runs srv_ReadEvent on a file made by the real event writer, which holds reader and writer to one
// format and one checksum. Each test works in a random folder of its own, where SentEvent writes
// the event before returning it in the form the agent sends. That form is read once intact, then
// altered copies must change the verdict.
class SrvEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kst-srvevt-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "run");
    setenv("KST_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KST_RUNTIME_DIR");
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root, ec);
  }
  // An event written by the writer, then converted and marked as the agent's collection does.
  std::string SentEvent(const wchar_t* text) {
    EvtInfEvent e;
    e.sDir = text_Utf8ToWide((root / "Event").string());
    e.sExtension = L"evt";
    e.nEventId = 2204;
    e.nSeverity = 1;
    e.pszDescription = text;
    e.pszParameters = L"KSTSMPLW2100";
    // 2002-03-09 15:30:05 GMT, which the test expects back in sTime.
    e.tNow = 1015687805;
    std::wstring path;
    EXPECT_EQ(evtinf_WriteEventFile(e, &path), KST_OK);
    std::ifstream f(text_WideToUtf8(path), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(f), {});
    bytes = uaconv_WideToUtf16Bom(StandardAtoU(bytes));
    // Added after the writer has summed the file, so the verdict is kOk only if the check drops
    // this key again.
    EXPECT_EQ(qrvmcomn_WriteProfileStringInBytes(&bytes, L"General", L"EventSent", L"1"), KST_OK);
    return bytes;
  }
  fs::path root;
};

TEST_F(SrvEvents, ReadsTheFieldsAndChecksTheChecksumOfASentFile) {
  const std::string sent = SentEvent(L"Disk full on h\u00f6st");
  SrvEventFields f = srv_ReadEvent(sent);
  EXPECT_EQ(f.sTime, "2002-03-09T15:30:05Z");
  EXPECT_EQ(f.sEventId, "2204");
  EXPECT_EQ(f.sSeverity, "1");
  EXPECT_EQ(f.sText, text_WideToUtf8(L"Disk full on h\u00f6st"));
  EXPECT_EQ(f.sParameters, "KSTSMPLW2100");
  EXPECT_EQ(f.eCrc, SrvEventCrc::kOk);

  struct Case {
    const char* what;
    const wchar_t* key;
    const wchar_t* value;
    SrvEventCrc want;
  } cases[] = {
      {"text changed", L"LongDescript", L"Disk fine", SrvEventCrc::kBad},
      {"no checksum", L"CRC", nullptr, SrvEventCrc::kNone},
      {"a key added", L"Extra", L"1", SrvEventCrc::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so one change cannot cause the next verdict.
    std::string bytes = sent;
    // The CRC case must edit General, where the check looks for the sum.
    const wchar_t* section = std::wstring(c.key) == L"CRC" ? L"General" : L"QRVStandardMIB";
    ASSERT_EQ(qrvmcomn_WriteProfileStringInBytes(&bytes, section, c.key, c.value), KST_OK);
    EXPECT_EQ(srv_ReadEvent(bytes).eCrc, c.want);
  }
}

}  // namespace
