// A task published on kstserver runs in the running agent through the wide sample plugin at
// its time: the run is watched until the plugin says it ended, the next contact is brought
// forward, kstctl tasks shows the last and next run, and restarts of the agent before and
// after the run neither lose nor repeat it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/service.h"
#include "service/agent_e2e_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TasksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc", "/service/agentres.so", "/tools/kstctl/kstctl",
                          "/tools/kstreg/kstreg", "/plugins/kstsmplw.so"})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("kst-tasks-e2e-" + std::to_string(rd()))).string();
    agent_ = root_ + "/agent";
    fs::create_directories(agent_);
    e2e_PointAgentAt(root_);
    setenv("KST_BUILD", bin_.c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    StartServer();
    for (const char* f : {"/service/kstsvc", "/service/agentres.so"})
      fs::copy_file(bin_ + f, agent_ + "/" + fs::path(f).filename().string());
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    fs::copy_file(server_ + "/SiteInfo.ini", agent_ + "/SiteInfo.ini");
  }
  void TearDown() override {
    StopAgent();
    if (server_proc_.nPid && !server_proc_.bReaped) kst_ignore(pproc_Terminate(server_proc_), "tear-down");
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY", "KST_BUILD"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 30000, &text, &code), KST_OK) << argv[0];
    if (out) *out = text;
    return code;
  }
  std::string Kstctl() const { return bin_ + "/tools/kstctl/kstctl"; }
  std::string Server() const { return bin_ + "/server/kstserver"; }
  void StartServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string port = std::to_string(20000 + rng() % 20000);
      server_ = root_ + "/server" + std::to_string(attempt);
      ASSERT_EQ(Run({Server(), "init", server_, "--port", port}), 0);
      std::wstring cmd;
      ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(Server()), L"run", text_Utf8ToWide(server_), L"--port",
                                        text_Utf8ToWide(port)}, &cmd), KST_OK);
      PStartOptions o;
      o.bHidden = true;
      ASSERT_EQ(pproc_Start(cmd, o, &server_proc_), KST_OK);
      std::this_thread::sleep_for(300ms);
      if (pproc_Wait(server_proc_, 0) != KST_OK) return;
    }
    FAIL() << "kstserver did not start";
  }
  void StartAgent() {
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary | std::ios::trunc)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\n"
           "NetworkServerTimeout=5\r\n";
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.workingDirectory = agent_;
    agent_proc_ = PProcess{};
    ASSERT_EQ(pproc_Start(cmd, o, &agent_proc_), KST_OK);
    ASSERT_TRUE(e2e_WaitFor([&] { return Run({Kstctl(), "status"}) == 0; }, 15s)) << "the agent did not start";
  }
  void StopAgent() {
    if (!agent_proc_.nPid || agent_proc_.bReaped) return;
    kst_ignore(psvc_RunCapture({Kstctl(), "stop"}, 30000, nullptr, nullptr), "a stopped agent");
    if (pproc_Wait(agent_proc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agent_proc_), "tear-down");
  }
  std::string Report() const {
    std::ifstream in(root_ + "/report.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Lines(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
  }

  std::string bin_, root_, agent_, server_;
  PProcess server_proc_, agent_proc_;
};

TEST_F(TasksE2E, APublishedTaskRunsOnceAtItsTimeAcrossRestarts) {
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh"}, &out), 0) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  // Due at the first whole minute at least 25 s ahead, in the machine's local time.
  const std::time_t due = (std::time(nullptr) + 25 + 59) / 60 * 60;
  std::tm tm{};
  localtime_r(&due, &tm);
  char start[16];
  std::strftime(start, sizeof start, "%Y%m%d%H%M", &tm);
  const std::string taskFile = root_ + "/scan.tsk";
  std::ofstream(taskFile) << "[Task]\nTaskID=SCAN1\nTaskName=Nightly scan\nSoftwareID=KstSmplW2100\n"
                             "[Settings]\nEnabled=1\nStopAfterMinutes=5\nRunSeconds=3\nReportFile=" << root_
                          << "/report.txt\n[Schedule]\nType=0\nStartDateTime=" << start << "\nRepeatDays=1\n";
  ASSERT_EQ(Run({Server(), "task", "add", server_, taskFile}, &out), 0) << out;
  ASSERT_EQ(Run({Server(), "task", "list", server_}, &out), 0) << out;
  EXPECT_NE(out.find("all  SCAN1  Nightly scan  type 0"), std::string::npos) << out;
  ASSERT_EQ(Run({Server(), "publish", server_}, &out), 0) << out;
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  ASSERT_TRUE(e2e_WaitFor([&] {
    return Run({Kstctl(), "tasks"}, &out) == 0 && out.find("SCAN1  Nightly scan") != std::string::npos;
  }, 20s)) << out;
  EXPECT_NE(out.find("SCAN1  Nightly scan  KstSmplW2100  daily  enabled  last -  next "), std::string::npos) << out;

  // A restart before the run keeps it.
  StopAgent();
  StartAgent();
  ASSERT_TRUE(e2e_WaitFor([&] { return Lines(Report(), "task ExitCode=0 Stopped=0") == 1; },
                          std::chrono::seconds(due - std::time(nullptr) + 30)))
      << Report();
  EXPECT_GE(std::time(nullptr), due + 3);  // watched until the plugin said it ended
  ASSERT_EQ(Run({Kstctl(), "log"}, &out), 0);
  EXPECT_NE(out.find("Starting the task Nightly scan."), std::string::npos) << out;
  EXPECT_NE(out.find("The task Nightly scan has ended."), std::string::npos) << out;
  ASSERT_EQ(Run({Kstctl(), "status"}, &out), 0);
  const size_t in = out.find("Next contact: ");
  ASSERT_NE(in, std::string::npos) << out;
  const size_t secs = out.find("(in ", in);
  ASSERT_NE(secs, std::string::npos) << out;
  EXPECT_LE(std::stol(out.substr(secs + 4)), 300) << out;  // the results go out within 5 minutes
  ASSERT_EQ(Run({Kstctl(), "tasks", "--json"}, &out), 0);
  EXPECT_NE(out.find("\"nextRun\": " + std::to_string(due + 86400)), std::string::npos) << out;
  EXPECT_EQ(out.find("\"lastRun\": null"), std::string::npos) << out;

  // The property report names the task set the agent now holds: the first publication.
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  std::string agents, props;
  ASSERT_EQ(Run({Server(), "agents", server_}, &agents), 0);
  ASSERT_TRUE(e2e_WaitFor([&] {
    Run({Server(), "props", server_, agents.substr(0, agents.find(' '))}, &props);
    return props.find("[TaskVersion]") != std::string::npos;
  }, 20s)) << props;
  const size_t tv = props.find("[TaskVersion]");
  const std::string section = props.substr(tv, props.find('[', tv + 1) - tv);
  EXPECT_TRUE(section.find("Version=1\r") != std::string::npos || section.find("Version=1\n") != std::string::npos)
      << section;

  // A restart after the run neither repeats it nor forgets it.
  StopAgent();
  StartAgent();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(Run({Kstctl(), "tasks"}, &out), 0);
  EXPECT_EQ(out.find("last -"), std::string::npos) << out;
  EXPECT_EQ(Lines(Report(), "task ExitCode="), 1u) << Report();
}

}  // namespace
