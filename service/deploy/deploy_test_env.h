// Test fixture of the deployment modules: the communication fixture's agent directory, registry
// and send queue, a merged policy file, an (empty) plugin list that tests fill with records, and
// a deployment context whose installer, watcher, events and log are recorded. Header-only.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "service/comm/comm_test_env.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_list.h"

// One event as the fake writer received it; the call's second argument is not kept.
struct DeployTestEvent {
  int32_t nEventId;
  std::wstring text, params;
};

// Runs deployment code against files under the test's own directory, while the context's callbacks
// record into the members below instead of acting. Those callbacks capture this, so the installed
// contexts must be replaced before the fixture is destroyed, which TearDown does.
class DeployTestEnv : public CommTestEnv {
 protected:
  // The base fixture goes first, since the paths below build on its directory. The deployment
  // context is installed last, so a failed ASSERT on the way returns with it not installed.
  void SetUp() override {
    CommTestEnv::SetUp();
    std::filesystem::create_directories(dir / "AgentDB" / "Policy");
    std::filesystem::create_directories(dir / "AgentDB" / "Data");
    RegKey root;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, PLUGIN_ROOT_KEY, &root), KST_OK);
    PluginContext pc;
    pc.pfnMergedPolicyPath = [this] { return PolicyPath(); };
    pc.pfnLog = [](std::wstring_view) {};
    plugin_SetContext(std::move(pc));
    ASSERT_EQ(plugin_CreateList(), KST_OK);
    // Nothing in the fixture sets this event. A test that wants a wait to be cut short has to set
    // it itself.
    ASSERT_EQ(sync_CreateEvent(true, false, &stop), KST_OK);

    DeployContext c;
    const std::wstring root8 = text_Utf8ToWide(dir.string());
    c.pfnAgentDir = [root8] { return root8; };
    c.pfnAgentDBDir = [root8] { return root8 + L"/AgentDB"; };
    c.pfnPolicyPath = [this] { return PolicyPath(); };
    c.pfnHistoryPath = [this] { return History(); };
    // Splits into the family "KSTAGENT" and the version part "1000".
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    c.pfnAgentVersion = [this] { return agentVersion; };
    c.pfnComputerName = [] { return std::wstring(L"HOST1"); };
    c.pfnPlatform = [] { return std::wstring(L"Linux:6:1:0"); };
    c.pfnInfo = [this](uint32_t n, std::wstring_view t) { logged.push_back({n, std::wstring(t), 0}); };
    // The number and the slash make the result easy to check: message 7 with "a" and "b" reads
    // "msg7 a/b", which also shows the order of the arguments.
    c.pfnMessageText = [](uint32_t n) { return L"msg" + std::to_wstring(n) + L" %ls/%ls"; };
    // Success lets deploy_RaiseEventOnce go on to set the mask bit, so raising the same bit again
    // for that product adds no second entry here.
    c.pfnWriteEvent = [this](int32_t id, int32_t, const std::wstring& text, const std::wstring& params) {
      events.push_back({id, text, params});
      return KST_OK;
    };
    c.pfnStopEvent = [this] { return stop.get(); };
    c.pfnReloadPlugins = [this] { ++reloads; };
    c.pfnInstallPackage = [this](const std::wstring& id) {
      installs.push_back(id);
      return KST_E_FAIL;  // an installer that always fails (its own module records that)
    };
    // The watch is stored and no thread starts, so no outcome of the process is recorded by
    // itself. A test can inspect the record.
    c.pfnStartWatcher = [this](std::unique_ptr<InstallWatch> w) { watches.push_back(std::move(w)); };
    c.pfnRequestAgentUninstall = [this] {
      ++agentUninstalls;
      return KST_OK;
    };
    deploy_SetContext(std::move(c));
  }

  void TearDown() override {
    // Waits up to 10 seconds for each process still held. Each entry must still own its record,
    // because the pointer is dereferenced without a check; a test that moves one out has to erase
    // the entry too.
    for (auto& w : watches) kst_ignore(pproc_Wait(w->hProcess, 10000), "the test's own short commands");
    plugin_FreeList();
    plugin_SetContext(PluginContext());
    // An empty context replaces the callbacks that point into this fixture.
    deploy_SetContext(DeployContext());
    qrvmcomn_ProfileCacheClear();
    CommTestEnv::TearDown();
  }

  std::wstring PolicyPath() const { return text_Utf8ToWide((dir / "AgentDB" / "Policy" / "Policy.ini").string()); }
  std::wstring History() const { return text_Utf8ToWide((dir / "history.log").string()); }
  std::filesystem::path PackageDir(const std::string& id) const { return dir / "AgentDB" / "Data" / id; }

  // A failed ASSERT returns from this helper only; the calling test carries on unless it checks
  // for fatal failures.
  void Policy(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    ASSERT_GE(qrvmcomn_WriteProfileStringW(section.c_str(), key.c_str(), value.c_str(), PolicyPath().c_str()), 0);
  }
  // A product in the policy's list ("ID<n>"), admitted on this platform, with the given keys.
  void Product(const std::wstring& id, const std::map<std::wstring, std::wstring>& keys = {}) {
    // The counter rises before use, so the products of one test become ID1, ID2 and so on, in call
    // order.
    Policy(L"SoftwareID", L"ID" + std::to_wstring(++nProducts), id);
    Policy(id, L"EnforcePolicy", L"1");
    Policy(id, L"Platforms", L"Linux");
    // Written after the two defaults, so a test can pass its own EnforcePolicy or Platforms value
    // to replace them.
    for (const auto& [k, v] : keys) Policy(id, k, v);
  }
  // A registered product as PluginList holds it.
  void Installed(const std::wstring& id, const std::wstring& version = L"1.0", const std::wstring& code = L"0409",
                 const std::vector<std::wstring>& conflicts = {}, const std::wstring& uninstall = L"/bin/true") {
    PluginRecord* r = plugin_NewRecord();
    ASSERT_NE(r, nullptr);
    text_CopyBounded(r->szSoftwareID, PLUGIN_PATH_CHARS, id);
    text_CopyBounded(r->szVersion, PLUGIN_SHORT_CHARS, version);
    text_CopyBounded(r->szLanguageCode, PLUGIN_CODE_CHARS, code);
    text_CopyBounded(r->szUninstallCommand, PLUGIN_PATH_CHARS, uninstall);
    // nConflicts is both the next free index and the final count. The number of conflicts passed
    // in has to fit the record's array.
    for (const auto& c : conflicts) text_CopyBounded(r->aszConflicts[r->nConflicts++], PLUGIN_PATH_CHARS, c);
    // From here the record belongs to the list, which TearDown frees.
    qvSLL2_XInsertTail(plugin_List(), r);
  }
  std::vector<std::wstring> ListIds() {
    std::vector<std::wstring> ids;
    plugin_Walk([&](PluginRecord* r) {
      // Returning false keeps the record and continues the walk; true would take it out of the
      // list, as deploy_ForceUninstall does.
      ids.emplace_back(r->szSoftwareID);
      return false;
    });
    return ids;
  }
  // A package on disk; maxReboots < 0 writes no key.
  void PutPackage(const std::string& id, int maxReboots = -1) {
    std::filesystem::create_directories(PackageDir(id) / "InstallFiles");
    std::string text = "[Install]\r\n";
    // Zero is written as a real value, distinct from a missing key: 0 adds "MaxReboots=0", -1
    // leaves just the section header.
    if (maxReboots >= 0) text += "MaxReboots=" + std::to_string(maxReboots) + "\r\n";
    std::ofstream(PackageDir(id) / "Install.pkg", std::ios::binary) << text;
  }
  // The queued requests, head first, as "Type: value|value|...".
  std::vector<std::wstring> Requests() const {
    std::vector<std::wstring> out;
    // Held for the whole walk, so the items and their value lists can't change while they are
    // read.
    CommListLock lock(sendQueue);
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n; n = qvLL2_XGetNext(n)) {
      auto* p = static_cast<File2SendItem*>(n);
      std::wstring s = std::wstring(p->szType) + L":";
      bool first = true;
      for (void* i = qvSLL_XGetHead(p->pInfoList, 0, 0); i; i = qvLL_XGetNext(i)) {
        // The first value follows a space and later ones a bar: type "T" with values "a" and "b"
        // gives "T: a|b", and without values just "T:".
        s += (first ? L" " : L"|") + std::wstring(static_cast<File2SendInfo*>(i)->szValue);
        first = false;
      }
      out.push_back(s);
    }
    return out;
  }
  std::vector<int32_t> EventIds() const {
    std::vector<int32_t> ids;
    for (const auto& e : events) ids.push_back(e.nEventId);
    return ids;
  }
  int32_t Status(const std::wstring& id) const { return deploy_GetRequestStatus(History(), id); }

  int nProducts = 0;
  // Read at each callback call, so a change in mid-test takes effect at once.
  std::wstring agentVersion = L"1.0";
  SyncHandle stop;
  std::vector<CommLogLine> logged;
  std::vector<DeployTestEvent> events;
  std::vector<std::wstring> installs;
  std::vector<std::unique_ptr<InstallWatch>> watches;
  int reloads = 0;
  int agentUninstalls = 0;
};
