#include <gtest/gtest.h>

#include <cstring>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_paths.h"
#include "service/core/agent_test_util.h"
#include "service/core/agentlog.h"

namespace {

class AgentLogTest : public AgentTempDir {
 protected:
  void SetUp() override {
    AgentTempDir::SetUp();
    reg_SetStorePath(root_ + "/registry.db");
    agent_SetProgramDirForTest(agentDir_);
    qrvmcomn_ProfileCacheClear();
    end_log_info();  // the error log's directory is chosen when the log opens: this test's one
  }
  void TearDown() override {
    // The log path, the loaded library and the two overrides outlive the fixture object, so each
    // is reset before the base class tears down.
    agentlog_Reset();
    agent_FreeResources();
    agent_SetProgramDirForTest("");
    reg_SetStorePath("");
    AgentTempDir::TearDown();
  }
};

TEST_F(AgentLogTest, HeaderShowsTheVersionOfThePluginEntry) {
  struct Case {
    const char* name;
    bool bKey;
    const wchar_t* version;  // null: the entry has no "Version"
    const wchar_t* shown;
  } cases[] = {{"with version", true, L"3.1.4", L"3.1.4"},
               {"entry without version", true, nullptr, L"2.0"},
               {"no entry", false, nullptr, L""}};
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  for (const auto& c : cases) {
    // The store is shared by the cases: without this, the version written by the first would still
    // be found by the third, which expects an empty one.
    kst_ignore(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), "each case starts without the key, which may be missing");
    if (c.bKey) {
      RegKey key;
      ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\KSTAGENT1000",
                              &key),
                KST_OK);
      if (c.version) {
        ASSERT_EQ(reg_SetString(&key, L"Version", c.version), KST_OK);
      }
    }
    ASSERT_EQ(agentlog_Init(), KST_OK);
    std::wstring want = std::wstring(L"Kestrane Agent Version - ") + c.shown + L" </FONT>";
    EXPECT_NE(agentlog_Header().find(want), std::wstring::npos) << c.name;
    // rfind with position 0 looks only at the start, so the header must begin with this text.
    EXPECT_EQ(agentlog_Header().rfind(L" <HTML> <TITLE> Kestrane Agent Log </TITLE>", 0), 0u);
  }
  EXPECT_EQ(text_WideToUtf8(agentlog_HtmlPath()), agentDir_ + "/AgentDB/Log/default.htm");
  EXPECT_TRUE(std::filesystem::is_directory(agentDir_ + "/AgentDB/Log"));
}

TEST_F(AgentLogTest, LinesAreDataAndAreCutToTheLineBuffer) {
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  ASSERT_EQ(agentlog_Init(), KST_OK);
  agentlog_Info(L"Product %ls", L"100% of %s and %d");
  // 3,000 characters fit the formatter's first buffer of 4,000 and are then cut to 1,999, the line
  // size less its terminator. The checks below look for exactly 1,999 followed by the tag, and for
  // no run of 2,000.
  std::wstring huge(3000, L'x');
  agentlog_Info(L"%ls", huge.c_str());
  std::string html = agenttest_ReadFile(agentDir_ + "/AgentDB/Log/default.htm");
  EXPECT_EQ(html.find(" <HTML>"), 0u);
  EXPECT_NE(html.find("Product 100% of %s and %d<br>"), std::string::npos);
  EXPECT_NE(html.find(std::string(1999, 'x') + "<br>"), std::string::npos);
  EXPECT_EQ(html.find(std::string(2000, 'x')), std::string::npos);
  // An error line goes to the error log, not the HTML log.
  agentlog_Error(L"%ls", L"bad %n thing");
  // Compares with the whole text read before the error was logged, so a single added byte would
  // fail.
  EXPECT_EQ(agenttest_ReadFile(agentDir_ + "/AgentDB/Log/default.htm"), html);
  EXPECT_NE(agenttest_ReadFile(root_ + "/logs/error.log").find("bad %n thing"), std::string::npos);
}

TEST_F(AgentLogTest, TextsComeFromTheResourceLibrary) {
  EXPECT_EQ(agentlog_GetText(0x41), L"");  // not loaded: every text is empty
  std::filesystem::copy_file(KST_TEST_AGENTRES, agentDir_ + "/agentres" KST_TEST_DLL);
  ASSERT_EQ(agent_LoadResources(agentDir_), KST_OK);
  EXPECT_EQ(agentlog_GetText(0x41), L"The Kestrane agent is starting.");
  EXPECT_EQ(agentlog_GetText(0xFFFF), L"");
  for (uint32_t n = 0; n < 0x100; ++n) EXPECT_LT(agentlog_GetText(n).size(), 300u) << n;
  // The library was copied to agentDir_ only, so loading from root_ has to fail.
  EXPECT_NE(agent_LoadResources(root_), KST_OK);
}

TEST_F(AgentLogTest, InServiceModeEveryLineReachesTheJournalWithItsPriority) {
  const std::string path = root_ + "/journal";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  agentlog_SetJournalStreamForTest(f);
  agentlog_Info(L"%ls", L"as a program");  // not in service mode: nothing
  g_bServiceMode = true;
  agentlog_Info(L"Contacting %ls", L"the server");
  // The line break must become a space: left in, it would start a second journal line without a
  // priority.
  agentlog_Error(L"%ls", L"It failed\non two lines");
  g_bServiceMode = false;
  // Put back before the stream is closed, so that no later line is written to a closed file.
  agentlog_SetJournalStreamForTest(nullptr);
  fclose(f);
  EXPECT_EQ(agenttest_ReadFile(path), "<6>Contacting the server\n<3>It failed on two lines\n");
}

TEST_F(AgentLogTest, WholeFileHelpers) {
  std::wstring path = text_Utf8ToWide(root_ + "/f.bin");
  uint32_t size = 99;
  EXPECT_EQ(file_ReadAll(path, &size), nullptr);  // missing
  ASSERT_TRUE(file_WriteAll(path, "", 0));
  EXPECT_EQ(file_ReadAll(path, &size), nullptr);  // empty looks the same as missing
  ASSERT_TRUE(file_WriteAll(path, "ab\0c", 4));
  uint8_t* buf = file_ReadAll(path, &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 4u);
  // The buffer holds the four bytes, an embedded zero among them, and then the two zero bytes that
  // size does not count.
  EXPECT_EQ(memcmp(buf, "ab\0c\0\0", 6), 0);
  file_Free(buf);
  file_Free(nullptr);
  EXPECT_FALSE(file_WriteAll(text_Utf8ToWide(root_ + "/no/such/dir/f"), "x", 1));
}

}  // namespace
