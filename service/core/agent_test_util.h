// Shared fixture of the service's tests: a fresh temporary directory per test, the settings
// that point the registry, the runtime directory and the logs there, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string agenttest_ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void agenttest_WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class AgentTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kstsvc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    agentDir_ = root_ + "/agent";
    std::filesystem::create_directories(agentDir_);
    std::filesystem::create_directories(root_ + "/run");
    setenv("KST_REGISTRY", (root_ + "/registry.db").c_str(), 1);
    setenv("KST_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("KST_LOG_DIR", (root_ + "/logs").c_str(), 1);
    setenv("KST_EVENTLOG_FILE", (root_ + "/events.log").c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void WriteAgentIni(const std::string& text) { agenttest_WriteFile(agentDir_ + "/Agent.ini", text); }

  std::string root_, agentDir_;
};
