// Test fixture of the installation, watcher, reboot offer and removal: a temporary agent
// directory with AgentDB/Data, Agent.ini, the merged policy and the history file, a registry
// store beside them, and a deployment context that records what the modules tell the service
// (log lines, events, tray messages, plugin reloads). Shell scripts stand in for installers
// and the cleanup program; they record their arguments in files of the folder.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_watch.h"
#include "service/testsupport/test_env.h"

struct DeployTestEvent {
  int32_t nId;
  std::wstring text, params;
};

class DeployInstallTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("kst-deploy-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir / "AgentDB" / "Data");
    std::filesystem::create_directories(dir / "AgentDB" / "Policy");
    test_SetEnv("KST_LOG_DIR", (dir / "logs").string().c_str());
    reg_SetStorePath((dir / "registry.db").string());
    ASSERT_EQ(sync_CreateEvent(true, false, &stop), KST_OK);
    InstallContext();
  }

  void TearDown() override {
    kst_ignore(sync_SetEvent(stop.get()), "ends every watcher");
    EXPECT_TRUE(deploy_JoinWatchers(10000));
    deploy_SetContext(DeployContext());
    qrvmcomn_ProfileCacheClear();
    reg_SetStorePath("");
    test_UnsetEnv("KST_LOG_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The context the service would install, with recorders in place of the service's parts.
  void InstallContext() {
    DeployContext c;
    c.pfnAgentDir = [this] { return W(dir.string()); };
    c.pfnAgentDBDir = [this] { return W((dir / "AgentDB").string()); };
    c.pfnPolicyPath = [this] { return W(Path("AgentDB/Policy/Policy.ini")); };
    c.pfnHistoryPath = [this] { return W(Path("history.log")); };
    c.pfnAgentIniPath = [this] { return W(Path("Agent.ini")); };
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    c.pfnComputerName = [] { return std::wstring(L"HOST1"); };
    c.pfnInfo = [this](uint32_t n, std::wstring_view text) {
      std::lock_guard<std::mutex> g(mu);
      info.push_back({n, std::wstring(text)});
    };
    c.pfnMessageText = [](uint32_t n) {
      return n == 0x73 ? std::wstring(L"Computer %ls: install of %ls failed.") : std::wstring();
    };
    c.pfnWriteEvent = [this](int32_t id, int32_t, const std::wstring& text, const std::wstring& params) {
      std::lock_guard<std::mutex> g(mu);
      events.push_back({id, text, params});
      return KST_OK;
    };
    c.pfnStopEvent = [this] { return stop.get(); };
    c.pfnReloadPlugins = [this] { ++nReloads; };
    c.pfnSendTray = [this](uint32_t n, const std::wstring& text) {
      {
        std::lock_guard<std::mutex> g(mu);
        tray.push_back({n, text});
      }
      return trayAnswer ? trayAnswer(n, text) : false;
    };
    c.pfnStartWatcher = [this](std::unique_ptr<InstallWatch> w) {
      ++nWatchers;
      deploy_StartWatcher(std::move(w));
    };
    deploy_SetContext(std::move(c));
  }

  std::string Path(const std::string& name) const { return (dir / name).string(); }
  static std::wstring W(const std::string& s) { return text_Utf8ToWide(s); }
  std::wstring History() const { return W(Path("history.log")); }

  void WriteFile(const std::string& name, const std::string& data, unsigned mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << data;
    std::filesystem::permissions(Path(name), std::filesystem::perms(mode));
    qrvmcomn_ProfileCacheClear();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A script that records one argument per line in `record` (a path under the folder), then
  // runs `tail` (an exit, a sleep).
  std::string RecorderScript(const std::string& record, const std::string& tail) const {
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + Path(record) +
           ".part'\nmv '" + Path(record) + ".part' '" + Path(record) + "'\n" + tail + "\n";
  }
  // Waits until the file exists, at most ms.
  bool WaitForFile(const std::string& name, int ms = 10000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      if (std::filesystem::exists(Path(name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A package folder for the product: Install.pkg with the given section text, and the script.
  void MakePackage(const std::string& id, const std::string& installSection,
                   const std::string& program, const std::string& script) const {
    WriteFile("AgentDB/Data/" + id + "/Install.pkg", "[Install]\n" + installSection);
    if (!program.empty()) WriteFile("AgentDB/Data/" + id + "/InstallFiles/" + program, script);
  }
  void SetPolicy(const std::string& text) const { WriteFile("AgentDB/Policy/Policy.ini", text); }
  void SetAgentIni(const std::string& text) const { WriteFile("Agent.ini", text); }
  int Status(const std::wstring& id) const {
    qrvmcomn_ProfileCacheClear();
    return deploy_GetRequestStatus(History(), id);
  }
  size_t EventCount(int32_t id) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.nId == id;
    return n;
  }
  std::vector<std::wstring> InfoTexts(uint32_t n) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::wstring> out;
    for (const auto& [m, t] : info)
      if (m == n) out.push_back(t);
    return out;
  }
  std::vector<std::pair<uint32_t, std::wstring>> TrayMessages() {
    std::lock_guard<std::mutex> g(mu);
    return tray;
  }
  // The registry's "Language" of the product's plugin entry; "<none>" without one.
  static std::wstring RegLanguage(const std::wstring& id) {
    RegKey key;
    if (reg_OpenKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\" + id, &key) != KST_OK)
      return L"<none>";
    std::wstring v;
    if (reg_GetString(&key, L"Language", &v) != KST_OK) return L"<no value>";
    return v;
  }

  std::filesystem::path dir;
  SyncHandle stop;
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::wstring>> info;
  std::vector<DeployTestEvent> events;
  std::vector<std::pair<uint32_t, std::wstring>> tray;
  // What a tray does with a message (called on the offering thread); null: no tray connected.
  std::function<bool(uint32_t, const std::wstring&)> trayAnswer;
  std::atomic<int> nReloads{0};
  std::atomic<int> nWatchers{0};
};
