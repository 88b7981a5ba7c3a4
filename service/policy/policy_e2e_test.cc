// A policy authored on kstserver reaches the running agent: the agent's own plugin writes the
// new interval and listener switch into Agent.ini, the service takes them over (kstctl status,
// a ping that wakes it), and the wide sample reads its value through the policy callback and
// reports it as a property that the server shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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

class PolicyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc", "/service/agentres.so", "/tools/kstctl/kstctl",
                          "/tools/kstreg/kstreg", "/plugins/kstsmplw.so", "/selfplugin/kstself.so"})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("kst-policy-e2e-" + std::to_string(rd()))).string();
    agent_ = root_ + "/agent";
    fs::create_directories(agent_);
    fs::create_directories(root_ + "/plugins");
    e2e_PointAgentAt(root_);
    setenv("KST_BUILD", bin_.c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    StartServer();
    for (const char* f : {"/service/kstsvc", "/service/agentres.so"})
      fs::copy_file(bin_ + f, agent_ + "/" + fs::path(f).filename().string());
    // The samples are copied: the wide one keeps its state beside its library.
    for (const char* f : {"kstsmplw.so", "kstsmpla.so"})
      fs::copy_file(bin_ + "/plugins/" + f, root_ + "/plugins/" + f);
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    fs::copy_file(server_ + "/SiteInfo.ini", agent_ + "/SiteInfo.ini");
  }
  void TearDown() override {
    if (agent_proc_.nPid && !agent_proc_.bReaped) {
      (void)Run({Kstctl(), "stop"});
      if (pproc_Wait(agent_proc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agent_proc_), "tear-down");
    }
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
  static std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  void StartServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string port = std::to_string(20000 + rng() % 20000);
      server_ = root_ + "/server" + std::to_string(attempt);
      ASSERT_EQ(Run({Server(), "init", server_, "--port", port}), 0);
      // A wake-up port of this test's own, in the server's site file and so in the agent's.
      pingPort_ = std::to_string(40000 + rng() % 20000);
      std::string site = ReadFile(server_ + "/SiteInfo.ini");
      const size_t at = site.find("AgentHttpPort=8081");
      ASSERT_NE(at, std::string::npos) << site;
      site.replace(at, 18, "AgentHttpPort=" + pingPort_);
      std::ofstream(server_ + "/SiteInfo.ini", std::ios::binary | std::ios::trunc) << site;
      std::wstring cmd;
      ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(Server()), L"run", text_Utf8ToWide(server_), L"--port",
                                        text_Utf8ToWide(port)},
                                       &cmd),
                KST_OK);
      PStartOptions o;
      o.bHidden = true;
      ASSERT_EQ(pproc_Start(cmd, o, &server_proc_), KST_OK);
      std::this_thread::sleep_for(300ms);
      if (pproc_Wait(server_proc_, 0) != KST_OK) return;  // still running: it serves
    }
    FAIL() << "kstserver did not start";
  }

  void StartAgent() {
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.workingDirectory = agent_;
    ASSERT_EQ(pproc_Start(cmd, o, &agent_proc_), KST_OK);
    ASSERT_TRUE(e2e_WaitFor([&] { return Run({Kstctl(), "status"}) == 0; }, 15s)) << "the agent did not start";
  }

  std::string Guid() {
    std::string agents;
    if (Run({Server(), "agents", server_}, &agents) != 0 || agents.empty()) return "";
    return agents.substr(0, agents.find(' '));
  }

  std::string bin_, root_, agent_, server_, pingPort_;
  PProcess server_proc_, agent_proc_;
};

TEST_F(PolicyE2E, APublishedPolicyChangesTheAgentAndReachesAProduct) {
  std::ofstream(agent_ + "/Agent.ini", std::ios::binary | std::ios::trunc)
      << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\nPropsRefreshInterval=7200\r\n[Network]\r\n"
         "CheckNetworkMessageInterval=3600\r\nNetworkServerTimeout=5\r\nbEnableAgentPing=0\r\n";
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh", root_ + "/plugins",
                 "--agent", agent_},
                &out),
            0)
      << out;
  EXPECT_TRUE(Has(out, "registered KSTAGENT1000")) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
  std::string guid;
  ASSERT_TRUE(e2e_WaitFor([&] { return !(guid = Guid()).empty(); }, 30s));

  for (std::vector<std::string> edit : {
           std::vector<std::string>{"KstAgent1000", "Network", "CheckNetworkMessageInterval", "120"},
           {"KstAgent1000", "Network", "bEnableAgentPing", "1"},
           {"KstSmplW2100", "Settings", "Message", "policy-reached"},
           {"KstSmplW2100", "Settings", "ReportFile", root_ + "/report.txt"}}) {
    std::vector<std::string> argv = {Server(), "policy", "set", server_};
    argv.insert(argv.end(), edit.begin(), edit.end());
    ASSERT_EQ(Run(argv, &out), 0) << out;
  }
  // A value for this agent alone is laid over the common one.
  ASSERT_EQ(Run({Server(), "policy", "set", server_, "KstAgent1000", "General", "PropsRefreshInterval", "5400",
                 "--agent", guid}, &out), 0) << out;
  ASSERT_EQ(Run({Server(), "policy", "show", server_, guid}, &out), 0);
  EXPECT_TRUE(Has(out, "PropsRefreshInterval=5400")) << out;
  ASSERT_EQ(Run({Server(), "publish", server_}), 0);

  // The next exchange brings the policy; the agent enforces it at once.
  std::string ini;
  ASSERT_TRUE(e2e_WaitFor([&] {
    ini = ReadFile(agent_ + "/Agent.ini");
    // The plugin writes its keys one after the other; the last is the listener switch.
    if (Has(ini, "CheckNetworkMessageInterval=120") && Has(ini, "bEnableAgentPing=1")) return true;
    (void)Run({Kstctl(), "checkin"});
    std::this_thread::sleep_for(1s);
    return false;
  }, 60s)) << ini;
  EXPECT_TRUE(Has(ini, "PropsRefreshInterval=5400")) << ini;
  // The status file follows at the main loop's next pass.
  EXPECT_TRUE(e2e_WaitFor([&] {
    return Run({Kstctl(), "status"}, &out) == 0 && Has(out, "Communication interval: 120 s") &&
           Has(out, "Policy interval: 5400 s");
  }, 10s)) << out;
  // The stored policy as kstctl shows it.
  ASSERT_EQ(Run({Kstctl(), "policy", "KSTAGENT1000"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "CheckNetworkMessageInterval=120")) << out;

  // Each successful policy call is stamped in the deployment history.
  std::string history;
  EXPECT_TRUE(e2e_WaitFor([&] {
    history = ReadFile(agent_ + "/history.log");
    return Has(history, "[KSTAGENT1000]") && Has(history, "LastestPolicyEnforcement=");
  }, 10s)) << history;
  // kstctl enforce runs one more cycle: the sample reads its policy once more.
  auto calls = [&] {
    const std::string r = ReadFile(root_ + "/report.txt");
    return std::count(r.begin(), r.end(), '\n');
  };
  const auto before = calls();
  EXPECT_GE(before, 1);
  ASSERT_EQ(Run({Kstctl(), "enforce"}, &out), 0) << out;
  EXPECT_TRUE(e2e_WaitFor([&] { return calls() > before; }, 10s)) << ReadFile(root_ + "/report.txt");

  // The listener now runs: a ping wakes the agent, whose next exchange sends what it collected
  // after the enforcement, the sample's policy value among it.
  ASSERT_TRUE(e2e_WaitFor([&] { return Run({Server(), "ping", server_, guid, "--within", "0"}, &out) == 0; }, 20s))
      << out;
  std::string props;
  ASSERT_TRUE(e2e_WaitFor([&] {
    if (Run({Server(), "props", server_, guid}, &props) == 0 && Has(props, "PolicyMessage=policy-reached")) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 30s)) << props;
  EXPECT_TRUE(Has(props, "[KSTAGENT1000\\General]")) << props;
  EXPECT_TRUE(Has(props, "CheckNetworkMessageInterval=2")) << props;  // reported in minutes
}

}  // namespace
