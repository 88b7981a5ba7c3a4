// Shared fixture of the tray tests: a temporary root with the agent's runtime directory, the
// user's runtime folder, the registry and the program directory; the resource library; and a
// fake service end of the channel, opened in this process.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>

#include "libs/gshr/qvgshr32.h"
#include "platform/registry.h"
#include "tray/tray_res.h"

inline std::string traytest_ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void traytest_WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct TrayTestMessage {
  uint32_t nNumber = 0;
  std::string data;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ksttray_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/agent";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(root_ + "/run");
    setenv("KST_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("KST_USER_RUNTIME_DIR", (root_ + "/user").c_str(), 1);
    setenv("KST_REGISTRY", (root_ + "/registry.db").c_str(), 1);
    setenv("KST_LOG_DIR", (root_ + "/logs").c_str(), 1);
    reg_SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(trayres_Load(std::filesystem::path(KST_TEST_AGENTRES).parent_path().string()), KST_OK);
    ASSERT_EQ(gshr_ServiceOpen(), KST_OK);
  }
  void TearDown() override {
    AgentUIDisconnect();
    gshr_ServiceClose();
    reg_SetStorePath("");
    std::filesystem::remove_all(root_);
  }

  // Every message the fake service end received, waiting up to waitMs for at least `atLeast`.
  static std::vector<TrayTestMessage> ServiceTakes(size_t atLeast = 0, int waitMs = 2000) {
    std::vector<TrayTestMessage> got;
    for (int waited = 0;; waited += 10) {
      for (;;) {
        TrayTestMessage m;
        std::string buf(GSHR_MAX_DATA, '\0');
        uint32_t size = GSHR_MAX_DATA;
        int more = 0;
        if (!AgentServiceGetMessage(&m.nNumber, buf.data(), &size, &more)) break;
        m.data = buf.substr(0, size);
        got.push_back(m);
      }
      if (got.size() >= atLeast || waited >= waitMs) return got;
      QTest::qWait(10);
    }
  }

  static std::vector<uint32_t> Numbers(const std::vector<TrayTestMessage>& ms) {
    std::vector<uint32_t> n;
    for (const auto& m : ms) n.push_back(m.nNumber);
    return n;
  }

  std::string root_, dir_;
};
