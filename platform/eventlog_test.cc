#include "platform/eventlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kstevt.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/events.log";
    setenv("KST_EVENTLOG_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KST_EVENTLOG_FILE");
    fs::remove_all(dir_);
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
  ASSERT_EQ(eventlog_Write(L"QRVMAGENT32", EventLogKind::kInformation, L"two\nlines\r\tend \u00e9"), KST_OK);
  ASSERT_EQ(eventlog_Write("Other", EventLogKind::kWarning, ""), KST_OK);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  using ::testing::MatchesRegex;
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
                                     "QRVMAGENT32 error: open %s failed %n %d"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" QRVMAGENT32 information: two lines  end \xc3\xa9"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" Other warning: "));
}

TEST_F(EventLogFile, ReportsFailures) {
  EXPECT_EQ(eventlog_Write("", EventLogKind::kError, "x"), KST_E_INVALID_ARG);
  setenv("KST_EVENTLOG_FILE", (dir_ + "/missing/dir/events.log").c_str(), 1);
  EXPECT_EQ(eventlog_Write("QRVMAGENT32", EventLogKind::kError, "x"), KST_E_NOT_FOUND);
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
