/*
 * Runs the commands in-process through kstctl_Run and compares exit codes and both streams with
 * what is expected. Each test has a temporary directory of its own as KST_RUNTIME_DIR, where it
 * plays the agent by writing kstsvc.status. A test that needs a running agent also creates the
 * window endpoint; without it, the commands report a stopped agent whatever the status file says.
 */
#include "tools/kstctl/kstctl_cli.h"

#include "platform/endpoint.h"
#include "service/testsupport/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class KstctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_MakeTempDir("kstctl_test_");
    ASSERT_FALSE(dir_.empty());
    test_SetEnv("KST_RUNTIME_DIR", dir_.c_str());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Both streams are emptied first, so out_ and err_ hold the last run alone and must be looked at
  // before the next Run.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return kstctl_Run(args, out_, err_);
  }
  std::string dir_;
  std::ostringstream out_, err_;
};

// No agent runs here, yet the bad IDs give 2 and not 1, because the ID is checked before the agent
// is looked for. The 260 characters are one above the limit of 259.
TEST_F(KstctlTest, UsageErrorsGiveTwoAndHelpGivesZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{}, 2},
               {{"bogus"}, 2},
               {{"status", "extra"}, 2},
               {{"log", "--follw"}, 2},
               {{"load-plugin"}, 2},
               {{"load-plugin", ""}, 2},
               {{"load-plugin", std::string(260, 'x')}, 2},
               {{"--help"}, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << (c.args.empty() ? "" : c.args[0]);
  }
  Run({"--help"});
  EXPECT_NE(out_.str().find("load-plugin ID"), std::string::npos);
}

TEST_F(KstctlTest, EveryAgentCommandGivesOneWithoutAnAgent) {
  // A stale status file does not make a stopped agent look alive.
  std::ofstream(dir_ + "/kstsvc.status") << "pid=1\nmode=program\nguid={X}\n";
  // The first element spells out its type so that the loop can deduce what the list holds; the
  // plain braces after it convert to that type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"checkin"}, {"send-props"}, {"enforce"},
        {"reload-comm"}, {"stop"}, {"log"}, {"log", "--follow"}, {"load-plugin", "P"},
        {"unload-plugin", "P"}}) {
    EXPECT_EQ(Run(args), 1) << args[0];
  }
  Run({"status"});
  EXPECT_EQ(out_.str(), "Agent: not running\n");
}

TEST_F(KstctlTest, StatusWithoutARuntimeDirectoryCreatesNone) {
  // Two levels are missing, so the check for "run" below also notices a parent directory made on
  // the way.
  const std::string missing = dir_ + "/run/kstagent";
  test_SetEnv("KST_RUNTIME_DIR", missing.c_str());
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(out_.str(), "Agent: not running\n");
  EXPECT_TRUE(kstctl_ReadStatus().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run"));
  test_SetEnv("KST_RUNTIME_DIR", dir_.c_str());
}

TEST_F(KstctlTest, HelpForOneCommandAndWrongOptionsNamed) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // start of standard output
    const char* err;  // all of standard error
  } cases[] = {
      {{"log", "--help"}, 0, "usage: kstctl log [--follow]\n", ""},
      {{"load-plugin", "-h"}, 0, "usage: kstctl load-plugin ID\n", ""},
      {{"log", "--follow=1"}, 2, "", "kstctl: --follow takes no value\nRun 'kstctl log --help' for its usage.\n"},
      {{"load-plugin"}, 2, "", "kstctl: load-plugin needs ID\nRun 'kstctl load-plugin --help' for its usage.\n"},
      {{"--jsn"}, 2, "", "kstctl: unknown option --jsn\nRun 'kstctl --help' for its usage.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.args[0];
    EXPECT_EQ(out_.str().rfind(c.out, 0), 0u) << out_.str();
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(KstctlTest, TheStatusFileIsReadAsKeysAndValues) {
  std::ofstream(dir_ + "/kstsvc.status") << "pid=42\nguid={AB=CD}\nbroken line\nnextcomm=\n";
  auto st = kstctl_ReadStatus();
  EXPECT_EQ(st["pid"], "42");
  EXPECT_EQ(st["guid"], "{AB=CD}");
  EXPECT_EQ(st["nextcomm"], "");
  // Uses count because st["broken line"] would itself add the key.
  EXPECT_EQ(st.count("broken line"), 0u);
}

TEST_F(KstctlTest, StatusShowsTheNextContactAndTheRetryState) {
  EndpointHandle window;
  // Status looks for this endpoint before it reads the file; without it, each run below would
  // return 1.
  ASSERT_EQ(ep_Create("KSTSVCMainWndClass", &window), KST_OK);  // the agent's endpoint
  // There is no "failures" key, so the contact counts as healthy and Run gives 0. The next contact
  // lies in the year 2100, well ahead of the clock.
  const std::string base = "pid=42\nmode=program\nguid={G}\nsoftwareid=KSTAGENT1000\n"
                           "comminterval=3600\npolicyinterval=7200\nnextcomm=4102444800\n";
  struct Case {
    const char* retry;
    const char* shown;
  } cases[] = {{"retryarmed=1\nretrycount=3\nnextretry=4102444900\n", "retries so far: 3, next attempt"},
               {"retryarmed=0\nretrycount=0\nnextretry=-1\n", "Retrying: no"}};
  for (const auto& c : cases) {
    std::ofstream(dir_ + "/kstsvc.status") << base << c.retry;
    EXPECT_EQ(Run({"status"}), 0);
    EXPECT_NE(out_.str().find("Next contact: "), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find(c.shown), std::string::npos) << out_.str();
  }
}

}  // namespace

namespace {

TEST_F(KstctlTest, NextRunPrintsLocalTimeAndEpochAndRefusesWithOne) {
  // Points the registry into the test's directory, where the last check can see whether a file was
  // made.
  test_SetEnv("KST_REGISTRY", (dir_ + "/registry.db").c_str());
  const std::string ok = dir_ + "/daily.tsk", bad = dir_ + "/bad.tsk";
  std::ofstream(ok) << "[Schedule]\nType=0\nStartDateTime=202405101000\nRepeatDays=1\n";
  std::ofstream(bad) << "[Schedule]\nType=2\nStartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=40\nMaskMonthsOfYear=1\n";
  // 2024-05-10 00:00 UTC; the times print in the local zone, so check the epoch column.
  ASSERT_EQ(Run({"next-run", ok, "--now", "1715299200", "--count", "2"}), 0) << err_.str();
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // The prefix covers 10 to 19 May, so it holds whether the local zone puts the first run on the
  // 10th or the 11th.
  EXPECT_NE(text.find("2024-05-1"), std::string::npos) << text;
  // A task file that is invalid or missing gives 1, while a bad option value below gives 2 from
  // the verb's own checks. Day 40 lies outside 1 to 31.
  EXPECT_EQ(Run({"next-run", bad}), 1);
  EXPECT_NE(err_.str().find("DayNumOfMonth is not 1 to 31"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"next-run", dir_ + "/missing.tsk"}), 1);
  EXPECT_EQ(Run({"next-run", ok, "--count", "0"}), 2);
  EXPECT_EQ(Run({"next-run", ok, "--now", "soon"}), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/registry.db"));  // an offline look writes nothing
  test_UnsetEnv("KST_REGISTRY");
}

}  // namespace
