// What the agent's end-to-end tests share: a temporary root the agent's settings point at, a
// wait for a condition, and AgentE2E, the fixture that runs kstserver and the agent program
// from the build tree on loopback.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "platform/service.h"
#include "server/kstserver_test_process.h"
#include "service/testsupport/test_env.h"

inline bool e2e_WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Makes ROOT/run and points the registry, the runtime folder, the logs and the event log under
// ROOT; the agent runs as a plain program (95 family), so no service manager is involved.
inline void e2e_PointAgentAt(const std::string& root) {
  std::filesystem::create_directories(root + "/run");
  test_SetEnv("KST_REGISTRY", (root + "/registry.db").c_str());
  test_SetEnv("KST_RUNTIME_DIR", (root + "/run").c_str());
  test_SetEnv("KST_LOG_DIR", (root + "/logs").c_str());
  test_SetEnv("KST_EVENTLOG_FILE", (root + "/events.log").c_str());
  test_SetEnv("KST_FAMILY", "9x");
}

// The lines of the agent's Agent.ini that a test may vary.
struct E2EAgentIni {
  int nInterval = 3600;      // [Network] CheckNetworkMessageInterval
  std::string sAgentLines;   // more "Key=value\r\n" lines of [Agent]
  std::string sNetworkLines; // more lines of [Network]
};

// kstserver in a server folder of its own on a free loopback port and the agent program in an
// agent folder of its own; the registry, runtime folder and logs under a temporary root.
// A test that needs more sets its fields in its constructor (extraPrograms_, bOwnPingPort_) or
// agentIni_ before StartAgent, and overrides SetUp/TearDown calling these first/last.
class AgentE2E : public ::testing::Test {
 protected:
  using Argv = std::vector<std::string>;

  void SetUp() override {
    namespace fs = std::filesystem;
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    Argv programs = {"/server/kstserver", "/service/kstsvc" KST_TEST_EXE, "/service/agentres" KST_TEST_DLL, "/tools/kstctl/kstctl" KST_TEST_EXE};
    programs.insert(programs.end(), extraPrograms_.begin(), extraPrograms_.end());
    for (const std::string& p : programs) ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    root_ = test_MakeTempDir("kst-e2e-");
    ASSERT_FALSE(root_.empty());
    agent_ = root_ + "/agent";
    server_ = root_ + "/server";
    fs::create_directories(agent_);
    e2e_PointAgentAt(root_);
    test_SetEnv("KST_BUILD", bin_.c_str());
    test_UnsetEnv("NOTIFY_SOCKET");
    StartServer();
    if (HasFatalFailure()) return;
    for (const char* f : {"/service/kstsvc" KST_TEST_EXE, "/service/agentres" KST_TEST_DLL})
      fs::copy_file(bin_ + f, agent_ + "/" + fs::path(f).filename().string());
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    fs::copy_file(server_ + "/SiteInfo.ini", agent_ + "/SiteInfo.ini");
  }
  void TearDown() override {
    StopAgent();
    StopServer();
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY", "KST_BUILD"})
      test_UnsetEnv(v);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs argv to its end; its exit code (-1 when it could not be run or did not end in time).
  int Run(const Argv& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 60000, &text, &code), KST_OK) << argv[0];
    if (out) *out = text;
    return code;
  }
  std::string Kstctl() const { return bin_ + "/tools/kstctl/kstctl"; }
  std::string Server() const { return bin_ + "/server/kstserver"; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // A fresh server folder whose site file names a port that this test's server listens on: a
  // port that is taken (the server ends) or never comes up gives a new folder and port.
  void StartServer() {
    namespace fs = std::filesystem;
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      StopServer();
      std::error_code ec;
      fs::remove_all(server_, ec);
      port_ = static_cast<uint16_t>(20000 + rng() % 20000);
      ASSERT_EQ(Run({Server(), "init", server_, "--port", std::to_string(port_)}), 0);
      if (bOwnPingPort_) {
        // A wake-up port of this test's own, in the server's site file and so in the agent's.
        pingPort_ = static_cast<uint16_t>(40000 + rng() % 20000);
        std::string site = ReadFile(server_ + "/SiteInfo.ini");
        const size_t at = site.find("AgentHttpPort=8081");
        ASSERT_NE(at, std::string::npos) << site;
        site.replace(at, 18, "AgentHttpPort=" + std::to_string(pingPort_));
        WriteFile(server_ + "/SiteInfo.ini", site);
      }
      if (RunServer()) return;
    }
    FAIL() << "kstserver did not start";
  }
  // The server again on its port, after StopServer: the agent knows no other. The port may
  // be busy a moment longer.
  void RestartServer() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (RunServer()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "kstserver did not start again on port " << port_;
  }
  void StopServer() {
    if (server_proc_.nPid && !server_proc_.bReaped) {
      kst_ignore(pproc_Terminate(server_proc_), "tear-down");
      kst_ignore(pproc_Wait(server_proc_, 10000), "tear-down");
    }
    server_proc_ = PProcess();
  }

  void WriteAgentIni() {
    WriteFile(agent_ + "/Agent.ini", "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n" + agentIni_.sAgentLines +
                                         "[Network]\r\nCheckNetworkMessageInterval=" +
                                         std::to_string(agentIni_.nInterval) + "\r\nNetworkServerTimeout=5\r\n" +
                                         agentIni_.sNetworkLines);
  }
  // Writes Agent.ini from agentIni_, starts the agent and waits until kstctl reaches it.
  void StartAgent() {
    WriteAgentIni();
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.bEndWithParent = true;  // a test program that crashes leaves no agent or server running
    o.workingDirectory = agent_;
    agent_proc_ = PProcess();
    ASSERT_EQ(pproc_Start(cmd, o, &agent_proc_), KST_OK);
    ASSERT_TRUE(e2e_WaitFor([&] { return Run({Kstctl(), "status"}) == 0; }, std::chrono::seconds(15)))
        << "the agent did not start";
  }
  void StopAgent() {
    if (!agent_proc_.nPid || agent_proc_.bReaped) return;
    (void)Run({Kstctl(), "stop"});
    if (pproc_Wait(agent_proc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agent_proc_), "tear-down");
    agent_proc_ = PProcess();
  }

  // The GUID of the first agent the server lists; empty while none has registered.
  std::string Guid() {
    std::string agents;
    if (Run({Server(), "agents", server_}, &agents) != 0 || agents.empty()) return "";
    return agents.substr(0, agents.find(' '));
  }

  // Set by a test's constructor: more programs under the build tree that it needs, and
  // whether the agent's wake-up listener gets a port of the test's own (pingPort_).
  Argv extraPrograms_;
  bool bOwnPingPort_ = false;
  E2EAgentIni agentIni_;

  std::string bin_, root_, agent_, server_;
  uint16_t port_ = 0, pingPort_ = 0;
  PProcess server_proc_, agent_proc_;

 private:
  // Starts `kstserver run` on port_ and waits until it listens there (true) or ends (false).
  bool RunServer() {
    std::wstring cmd;
    EXPECT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(Server()), L"run", text_Utf8ToWide(server_), L"--port",
                                      std::to_wstring(port_)},
                                     &cmd),
              KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.bEndWithParent = true;  // a test program that crashes leaves no agent or server running
    server_proc_ = PProcess();
    if (pproc_Start(cmd, o, &server_proc_) != KST_OK) return false;
    if (kstservertest_WaitListening(server_proc_, port_, 30000)) return true;
    StopServer();
    return false;
  }
};
