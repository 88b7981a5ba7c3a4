/*
 * Exercises eventlog_Write through the file that KST_EVENTLOG_FILE names, and on Windows also
 * through the system's own log. The EventLogFile fixture points the setting at a file in a fresh
 * directory before each test; the tests write events and read them back with Lines. The setting
 * belongs to the whole process, so TearDown clears it before the directory goes.
 */
#include "platform/eventlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  // On Windows an empty value removes the variable, so null and "" both unset it here.
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// "YYYY-MM-DDTHH:MM:SSZ" (gtest's regular expressions differ between systems).
bool IsUtcStamp(const std::string& s) {
  // A 'd' stands for one digit and any other character for itself, which makes a stamp 20
  // characters long.
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (form[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != form[i]) return false;
  return true;
}

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A name already taken makes create_directory return false, and the loop then tries another
    // random number.
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kstevt." + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/events.log";
    SetEnv("KST_EVENTLOG_FILE", path_.c_str());
  }
  void TearDown() override {
    SetEnv("KST_EVENTLOG_FILE", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string dir_, path_;
};

TEST_F(EventLogFile, AppendsOneLinePerEventWithTextAsData) {
  ASSERT_EQ(eventlog_Write("QRVMAGENT32", EventLogKind::kError, "open %s failed %n %d"), KST_OK);
  // Each control character becomes one space: "\n" gives one and "\r\t" gives two, while U+00E9
  // arrives as the UTF-8 bytes C3 A9.
  ASSERT_EQ(eventlog_Write(L"QRVMAGENT32", EventLogKind::kInformation, L"two\nlines\r\tend \u00e9"), KST_OK);
  ASSERT_EQ(eventlog_Write("Other", EventLogKind::kWarning, ""), KST_OK);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The stamp fills characters 0 to 19, so the rest of the line starts with the separating space.
  EXPECT_TRUE(IsUtcStamp(lines[0].substr(0, 20))) << lines[0];
  EXPECT_EQ(lines[0].substr(20), " QRVMAGENT32 error: open %s failed %n %d");
  EXPECT_THAT(lines[1], ::testing::EndsWith(" QRVMAGENT32 information: two lines  end \xc3\xa9"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" Other warning: "));
}

TEST_F(EventLogFile, ReportsFailures) {
  EXPECT_EQ(eventlog_Write("", EventLogKind::kError, "x"), KST_E_INVALID_ARG);
  // Replaces the fixture's setting with a path whose parent directory does not exist.
  SetEnv("KST_EVENTLOG_FILE", (dir_ + "/missing/dir/events.log").c_str());
  EXPECT_EQ(eventlog_Write("QRVMAGENT32", EventLogKind::kError, "x"), KST_E_NOT_FOUND);
  EXPECT_FALSE(fs::exists(path_));
}

#if defined(_WIN32)
// Without the file setting the event goes to the system's event log under its source.
TEST(EventLogSystem, HandsEventsToTheSystemLog) {
  SetEnv("KST_EVENTLOG_FILE", nullptr);
  EXPECT_EQ(eventlog_Write(L"QRVMAGENT32", EventLogKind::kError, L"QRVMAGENT32 error: 5: text %1 %s"), KST_OK);
  EXPECT_EQ(eventlog_Write("QRVMAGENT32", EventLogKind::kInformation, "started"), KST_OK);
  EXPECT_EQ(eventlog_Write(L"", EventLogKind::kWarning, L"x"), KST_E_INVALID_ARG);
}
#endif

}  // namespace
