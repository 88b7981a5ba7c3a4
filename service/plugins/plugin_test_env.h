// Test fixture of the plugin modules: a registry store, an agent database and a merged policy
// file under a fresh temporary folder, the plugin list, a settable clock, the log lines and the
// properties the plugins stored. Helpers register a product and write policy values.
// Header-only; tests include it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"
#include "service/testsupport/test_env.h"

namespace plugin_test {

namespace fs = std::filesystem;

inline std::string SampleW() { return std::string(KST_TEST_PLUGIN_DIR) + "/kstsmplw" KST_TEST_DLL; }
inline std::string SampleA() { return std::string(KST_TEST_PLUGIN_DIR) + "/kstsmpla" KST_TEST_DLL; }
inline std::string Fixture(const char* name) {
  return std::string(KST_TEST_FIXTURE_DIR) + "/plugin_fixture_" + name + KST_TEST_DLL;
}

// Each test gets its own folder, store and context. The context's callbacks capture this, so they
// must not be called once the fixture is gone; TearDown swaps the context out for that reason.
class PluginTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep test processes that run side by side out of each other's folders.
    dir = fs::temp_directory_path() / ("kst-plugins-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "AgentDB" / "Policy");
    fs::create_directories(dir / "AgentDB" / "Task");
    // Must come before the first registry call, so that the root key below is created in the
    // test's own store.
    reg_SetStorePath((dir / "registry.db").string());
    RegKey root;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, PLUGIN_ROOT_KEY, &root), KST_OK);
    PluginContext c;
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT2000"); };
    c.pfnAgentDBDir = [this] { return W(dir / "AgentDB"); };
    c.pfnMergedPolicyPath = [this] { return W(PolicyFile()); };
    c.pfnInfo = [this](uint32_t n, std::wstring_view t) {
      std::lock_guard<std::mutex> g(mu);
      info.push_back({n, std::wstring(t)});
    };
    c.pfnLog = [this](std::wstring_view line) {
      std::lock_guard<std::mutex> g(mu);
      log.emplace_back(line);
    };
    // fetch_add returns the time before the step: with nowMs at 1000 and tickMs at 500, successive
    // reads give 1000, 1500 and 2000. A test can so use up a time budget without sleeping.
    c.pfnNowMs = [this] { return nowMs.fetch_add(tickMs.load()); };
    c.pfnBudgetMs = [this] { return budgetMs.load(); };
    c.pfnSetProperty = [this](const std::wstring& id, const std::wstring& section,
                              const std::wstring& key, const std::wstring& value) {
      std::lock_guard<std::mutex> g(mu);
      // The map key has the form ID\section/key, for example KSTSMPLW2100\General/Version. A later
      // store of the same property replaces the earlier one.
      props[id + L"\\" + section + L"/" + key] = value;
      return true;
    };
    c.pfnRequestPluginDownload = [this](const std::wstring& id) {
      downloads.push_back(id);
      return KST_OK;
    };
    plugin_SetContext(std::move(c));
    plugin_HealthClear();
  }

  void TearDown() override {
    // The order matters. Calls still running are waited for first, since they may use the records
    // and the callbacks into this fixture; then the list is freed and the context replaced. The
    // store path is reset before the folder that holds the store is removed.
    plugin_WaitAbandonedCalls(20000);
    plugin_FreeList();
    plugin_HealthClear();
    plugin_SetContext(PluginContext());
    reg_SetStorePath("");
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(dir, ec);
  }

  static std::wstring W(const fs::path& p) { return text_Utf8ToWide(p.string()); }
  fs::path PolicyFile() const { return dir / "AgentDB" / "Policy" / "Policy.ini"; }

  // A registry entry with the three needed values and any others given.
  void Register(const std::wstring& id, const std::string& library,
                std::map<std::wstring, std::wstring> extra = {}) {
    RegKey key;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
    // unless it checks HasFatalFailure.
    ASSERT_EQ(reg_CreateKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key), KST_OK);
    std::map<std::wstring, std::wstring> values = {{L"Plugin Path", text_Utf8ToWide(library)},
                                                   {L"Software ID", id},
                                                   {L"Uninstall Command", L"/bin/true"}};
    // Extras replace the needed values of the same name. Passing an empty "Uninstall Command"
    // therefore leaves that value out, and plugin_ReadRecord refuses the entry with "no Uninstall
    // Command".
    for (auto& [k, v] : extra) values[k] = v;
    for (auto& [k, v] : values) {
      if (v.empty()) continue;  // an empty text in the table: the value is left out
      ASSERT_EQ(reg_SetString(&key, k, v), KST_OK);
    }
  }
  bool Registered(const std::wstring& id) {
    RegKey key;
    // Any failure to open the key counts as not registered.
    return reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key) == KST_OK;
  }
  void Policy(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    ASSERT_GE(qrvmcomn_WriteProfileStringW(section.c_str(), key.c_str(), value.c_str(),
                                           W(PolicyFile()).c_str()), 0);
  }
  // A copy of a library in the test folder, which the test may delete or replace.
  std::string CopyLibrary(const std::string& from, const std::string& name) {
    fs::create_directories(dir / "lib");
    // Copying again under the same name replaces the earlier file instead of failing.
    fs::copy_file(from, dir / "lib" / name, fs::copy_options::overwrite_existing);
    return (dir / "lib" / name).string();
  }
  std::vector<std::wstring> ListIds() {
    std::vector<std::wstring> ids;
    plugin_Walk([&](PluginRecord* r) {
      ids.emplace_back(r->szSoftwareID);
      return false;
    });
    return ids;
  }
  bool LogHas(const std::wstring& part) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : log)
      if (l.find(part) != std::wstring::npos) return true;
    return false;
  }
  std::string ReadText(const fs::path& p) {
    // A file that is missing or cannot be opened reads as an empty text, the same as an empty
    // file.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  // Held by the callbacks while they add to info, log and props, and by LogHas while it searches.
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::wstring>> info;
  std::vector<std::wstring> log;
  std::map<std::wstring, std::wstring> props;
  std::vector<std::wstring> downloads;
  std::atomic<int64_t> nowMs{1000};
  std::atomic<int64_t> tickMs{0};     // added to the clock at each read
  std::atomic<uint32_t> budgetMs{10000};
};

}  // namespace plugin_test
