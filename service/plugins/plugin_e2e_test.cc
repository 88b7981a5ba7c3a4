// The sample plugins with the agent program and kstserver on loopback: registered by
// scripts/register-samples.sh (kstreg only), loaded, probed and called by the running agent;
// their properties reach the server; kstctl plugins, unload-plugin and load-plugin on them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "service/agent_e2e_test_util.h"
#include "platform/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PluginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc", "/service/agentres.so",
                          "/tools/kstctl/kstctl", "/tools/kstreg/kstreg", "/plugins/kstsmplw.so"})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("kst-plugin-e2e-" + std::to_string(rd()))).string();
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

  void StartServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string port = std::to_string(20000 + rng() % 20000);
      server_ = root_ + "/server" + std::to_string(attempt);
      ASSERT_EQ(Run({bin_ + "/server/kstserver", "init", server_, "--port", port}), 0);
      std::wstring cmd;
      ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(bin_ + "/server/kstserver"), L"run",
                                        text_Utf8ToWide(server_), L"--port", text_Utf8ToWide(port)},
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
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary | std::ios::trunc)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\n"
           "NetworkServerTimeout=5\r\n";
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.workingDirectory = agent_;
    ASSERT_EQ(pproc_Start(cmd, o, &agent_proc_), KST_OK);
    ASSERT_TRUE(e2e_WaitFor([&] { return Run({Kstctl(), "status"}) == 0; }, 15s)) << "the agent did not start";
  }

  std::string ServerProps() {
    std::string agents, props;
    if (Run({bin_ + "/server/kstserver", "agents", server_}, &agents) != 0 || agents.empty()) return "";
    if (Run({bin_ + "/server/kstserver", "props", server_, agents.substr(0, agents.find(' '))}, &props) != 0)
      return "";
    return props;
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::string bin_, root_, agent_, server_;
  PProcess server_proc_, agent_proc_;
};

TEST_F(PluginE2E, RegisteredSamplesReachTheServerAndAnswerLoadAndUnload) {
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh"}, &out), 0) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
  std::string props;
  ASSERT_TRUE(e2e_WaitFor([&] {
    props = ServerProps();
    return Has(props, "Build=1300") && Has(props, "Build=2100");
  }, 30s)) << props;
  EXPECT_TRUE(Has(props, "[KstSmplW2100\\Status]")) << props;
  EXPECT_TRUE(Has(props, "DiskQuota=5000000000")) << props;
  EXPECT_TRUE(Has(props, "[KstSmplA1300\\Status]")) << props;
  EXPECT_TRUE(Has(props, "[KstSmplW2100\\General]")) << props;
  EXPECT_TRUE(Has(props, "PluginVersion=2.1.0.0")) << props;

  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  loaded  last call ")) << out;
  EXPECT_TRUE(Has(out, "KstSmplA1300  Kestrane Sample (8-bit)  1.3.0  8-bit  loaded")) << out;
  ASSERT_EQ(Run({Kstctl(), "plugins", "--json"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "{\"softwareId\": \"KstSmplW2100\", \"productName\": \"Kestrane Sample (wide)\", "
                       "\"version\": \"2.1.0\", \"interface\": \"wide\", \"state\": \"loaded\", \"lastCallMs\": "))
      << out;

  ASSERT_EQ(Run({Kstctl(), "unload-plugin", "KstSmplW2100"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "unloaded the plugin of KstSmplW2100")) << out;
  EXPECT_NE(Run({Kstctl(), "unload-plugin", "KstSmplW2100"}, &out), 0) << out;  // no longer there
  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0);
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  unloaded")) << out;
  ASSERT_EQ(Run({Kstctl(), "load-plugin", "KstSmplW2100"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "loaded the plugin of KstSmplW2100")) << out;
  ASSERT_EQ(Run({Kstctl(), "plugins"}, &out), 0);
  EXPECT_TRUE(Has(out, "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  loaded")) << out;
}

}  // namespace
