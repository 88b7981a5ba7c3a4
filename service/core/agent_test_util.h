// Shared fixture of the service's tests: a fresh temporary directory per test, the settings
// that point the registry, the runtime directory and the logs there, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/testsupport/test_env.h"

inline std::string agenttest_ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void agenttest_WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An Ed25519 public key (DER SubjectPublicKeyInfo) that no test holds the private key of.
inline std::string agenttest_ServerPublicKey() {
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  for (int i = 0; i < 32; ++i) der += char(0x11 * (i % 15) + 1);
  return der;
}

class AgentTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_MakeTempDir("kstsvc_test_");
    ASSERT_FALSE(root_.empty());
    agentDir_ = root_ + "/agent";
    std::filesystem::create_directories(agentDir_);
    std::filesystem::create_directories(root_ + "/run");
    test_SetEnv("KST_REGISTRY", (root_ + "/registry.db").c_str());
    test_SetEnv("KST_RUNTIME_DIR", (root_ + "/run").c_str());
    test_SetEnv("KST_LOG_DIR", (root_ + "/logs").c_str());
    test_SetEnv("KST_EVENTLOG_FILE", (root_ + "/events.log").c_str());
    test_UnsetEnv("NOTIFY_SOCKET");
    // What an installation brings: the server's public key and a site list on loopback.
    agenttest_WriteFile(agentDir_ + "/srpubkey.bin", agenttest_ServerPublicKey());
    agenttest_WriteFile(agentDir_ + "/SiteInfo.ini",
                        "[SiteInfo]\nDefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n"
                        "[Srv1]\nAddress=127.0.0.1\nHttpsPort=1\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void WriteAgentIni(const std::string& text) { agenttest_WriteFile(agentDir_ + "/Agent.ini", text); }

  std::string root_, agentDir_;
};
