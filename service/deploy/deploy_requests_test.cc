// Requests to the server, the ageing of package folders and the history reset at start-up, the
// forced removal and the legacy detection library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/deploy/deploy_ageing.h"
#include "service/deploy/deploy_legacy.h"
#include "service/deploy/deploy_products.h"
#include "service/deploy/deploy_request.h"
#include "service/deploy/deploy_test_env.h"
#include "service/deploy/deploy_uninstall.h"
#include "service/plugins/plugin_health.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;

class DeployRequests : public DeployTestEnv {};

// A request is made afresh from statuses 6, 3 and 4; while one is outstanding (0, 1, 2) only
// when the time stamps differ by more than 10000 (one hour as hhmmss); never at 5.
TEST_F(DeployRequests, PackageRequestThrottleByStatusAndTimeStamps) {
  // The stamps are compared as digits: within a day, 3600 seconds later reads as 10000 more, which
  // is not above the interval, and 3601 as 10001, which is.
  struct Case {
    int32_t status;
    int64_t secondsLater;
    bool bQueued;
  } cases[] = {{6, 0, true},     {3, 0, true},     {4, 0, true},     {0, 3600, false}, {0, 3601, true},
               {1, 60, false},   {2, 3599, false}, {2, 7200, true},  {5, 7200, false}};
  const std::wstring id = L"KstSmplW2100";
  Policy(id, L"InstallPackage", L"KstSmplW2100\\2.1\\0409");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " +" << c.secondsLater);
    // A request left unsent by the case before would make the queue refuse this one as a
    // duplicate.
    asspipe_DiscardQueues();
    now = 1'000'000;
    ASSERT_EQ(deploy_SetLastTimeRequest(History(), id), KST_OK);
    const std::wstring before = deploy_GetLastTimeRequest(History(), id);
    ASSERT_EQ(deploy_SetRequestStatus(History(), id, c.status), KST_OK);
    now += c.secondsLater;
    EXPECT_EQ(deploy_RequestPackage(id), KST_OK);
    EXPECT_EQ(Requests().size(), c.bQueued ? 1u : 0u);
    // A queued request ends at DEPLOY_REQUESTED, which is itself 0. In the cases that start at 0
    // the queue's size and the stamp tell the outcomes apart, not the status.
    EXPECT_EQ(Status(id), c.bQueued ? DEPLOY_REQUESTED : c.status);
    // With 0 seconds between them the new stamp has the same text as the old one, so a change can
    // be seen only when time has passed.
    EXPECT_EQ(deploy_GetLastTimeRequest(History(), id) != before, c.bQueued && c.secondsLater > 0);
  }
  // A request still unsent refuses its copy, and the history stays as it was.
  asspipe_DiscardQueues();
  ASSERT_EQ(deploy_SetRequestStatus(History(), id, DEPLOY_IDLE), KST_OK);
  ASSERT_EQ(deploy_RequestPackage(id), KST_OK);
  // Back to idle, so that the throttle lets the second request through and the refusal comes from
  // the queue's duplicate check.
  ASSERT_EQ(deploy_SetRequestStatus(History(), id, DEPLOY_IDLE), KST_OK);
  EXPECT_EQ(deploy_RequestPackage(id), KST_E_FAIL);
  EXPECT_EQ(Requests().size(), 1u);
  // The refused request must not set DEPLOY_REQUESTED, or the throttle would count it as
  // outstanding.
  EXPECT_EQ(Status(id), DEPLOY_IDLE);
  // Without "InstallPackage" nothing is asked.
  EXPECT_EQ(deploy_RequestPackage(L"NoPackag1000"), KST_E_NOT_FOUND);
}

TEST_F(DeployRequests, PluginDownloadRequestNamesTheLibraryAndItsFolder) {
  Policy(L"KstSmplW2100", L"PluginInstallPath", L"Plugins\\KstSmplW2100");
  Policy(L"KstSmplW2100", L"PluginName", L"kstsmplw.so");
  ASSERT_EQ(deploy_RequestPluginDownload(L"KstSmplW2100"), KST_OK);
  // The expected folder ends in a backslash that the policy value does not have; the request adds
  // it.
  EXPECT_EQ(Requests(), std::vector<std::wstring>{
                            L"PluginDownloadRequest: KstSmplW2100|kstsmplw.so|Plugins\\KstSmplW2100\\"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].nMessage, 0x59u);
  EXPECT_EQ(logged[0].text, L"kstsmplw.so");
  // Only the folder is set, not the library's name. The request fails before anything is queued,
  // so the count below stays at 1.
  Policy(L"NoName001000", L"PluginInstallPath", L"Plugins");
  EXPECT_EQ(deploy_RequestPluginDownload(L"NoName001000"), KST_E_FAIL);
  EXPECT_EQ(Requests().size(), 1u);
}

// "MaxReboots" 2 survives two starts and goes at the third; no key, or no "Install.pkg", goes at
// the first. A link in the data folder is never followed or removed.
TEST_F(DeployRequests, AgeingCountsStartsDownAndDeletesExpiredPackages) {
  PutPackage("Keep2000", 2);
  PutPackage("NoKey1000");
  fs::create_directories(PackageDir("Bare1000"));
  // The link's target holds an Install.pkg without a counter. Were the link followed, the first
  // pass would treat that folder as expired and delete it.
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "Install.pkg") << "[Install]\r\n";
  fs::create_directory_symlink(dir / "outside", PackageDir("Link1000"));
  // Starts from a failed status, so the change to idle shows that deleting the folder also resets
  // the product's history.
  ASSERT_EQ(deploy_SetRequestStatus(History(), L"NoKey1000", DEPLOY_FAILED), KST_OK);

  ASSERT_EQ(deploy_AgePackages(), KST_OK);
  EXPECT_TRUE(fs::exists(PackageDir("Keep2000")));
  EXPECT_FALSE(fs::exists(PackageDir("NoKey1000")));
  EXPECT_FALSE(fs::exists(PackageDir("Bare1000")));
  EXPECT_EQ(Status(L"NoKey1000"), DEPLOY_IDLE);
  ASSERT_EQ(deploy_AgePackages(), KST_OK);
  EXPECT_TRUE(fs::exists(PackageDir("Keep2000")));
  // While the folder survives, its product's status is left alone; it turns idle only with the
  // deletion at the third pass.
  EXPECT_EQ(Status(L"Keep2000"), DEPLOY_NEVER_REQUESTED);
  ASSERT_EQ(deploy_AgePackages(), KST_OK);
  EXPECT_FALSE(fs::exists(PackageDir("Keep2000")));
  EXPECT_EQ(Status(L"Keep2000"), DEPLOY_IDLE);
  // Checked after all three passes: both the link and the file behind it are still there.
  EXPECT_TRUE(fs::is_symlink(PackageDir("Link1000")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "Install.pkg"));
}

TEST_F(DeployRequests, ResetHistoryClearsCountersBitsAndStatusesOfEverySection) {
  // Two sections are filled, so a reset that stopped after the first would be noticed.
  for (const wchar_t* id : {L"Aaaaaaaa1000", L"Bbbbbbbb1000"}) {
    ASSERT_EQ(deploy_SetInstallRetryNum(History(), id, 3), KST_OK);
    ASSERT_EQ(deploy_SetUseLocalPackage(History(), id, 1), KST_OK);
    ASSERT_EQ(deploy_AddEventMask(History(), id, DEPLOY_EVENT_DISK_SPACE), KST_OK);
    // At this status a package request is held back without a time limit, so without the reset the
    // product could not be requested again after the restart.
    ASSERT_EQ(deploy_SetRequestStatus(History(), id, DEPLOY_REBOOT_PENDING), KST_OK);
  }
  ASSERT_EQ(deploy_SetLastTimeRequest(History(), L"Aaaaaaaa1000"), KST_OK);
  ASSERT_EQ(deploy_ResetHistory(), KST_OK);
  for (const wchar_t* id : {L"Aaaaaaaa1000", L"Bbbbbbbb1000"}) {
    EXPECT_EQ(deploy_GetInstallRetryNum(History(), id), 0);
    EXPECT_EQ(deploy_GetUseLocalPackage(History(), id), 0);
    EXPECT_EQ(deploy_GetEventMask(History(), id), 0u);
    EXPECT_EQ(Status(id), DEPLOY_IDLE);
  }
  // The kept stamp holds nothing back, because at an idle status the throttle answers before it
  // reads the stamp.
  EXPECT_FALSE(deploy_GetLastTimeRequest(History(), L"Aaaaaaaa1000").empty()) << "time stamps stay";
}

TEST_F(DeployRequests, ForcedRemovalRunsTheCommandWithoutAShellAndHandsItToAWatcher) {
  // The blank in the name matters: a command split at every blank would touch two other files and
  // leave this one missing.
  const std::string marker = Path("removed file");
  // Quoted by the command-line rules: one argument with a blank, no shell involved.
  Installed(L"KstSmplW2100", L"2.1", L"0409", {}, L"/bin/touch \"" + text_Utf8ToWide(marker) + L"\"");
  // A second product without the forced removal shows that the list and the health entries lose
  // only the one that was removed.
  Installed(L"KstSmplA1300", L"1.3");
  Product(L"KstSmplW2100", {{L"ForceUninstall", L"1"}});
  // Health entries live outside the fixture's folder, so what earlier tests left must go before
  // they are counted.
  plugin_HealthClear();
  plugin_HealthSetState(L"KstSmplW2100", nullptr, L"loaded");
  plugin_HealthSetState(L"KstSmplA1300", nullptr, L"loaded");
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  // Checked without waiting: the forced removal itself waits for the command to end, so the file
  // is there when the pass returns.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KstSmplA1300"});
  const auto health = plugin_HealthEntries();
  ASSERT_EQ(health.size(), 1u) << "the removed product stays listed by kstctl plugins";
  EXPECT_EQ(health[0].szSoftwareID, L"KstSmplA1300");
  ASSERT_EQ(watches.size(), 1u);
  // The watcher is told that this was a removal, not an install, and that no restart was asked
  // for.
  EXPECT_EQ(watches[0]->bInstall, 0);
  EXPECT_EQ(watches[0]->bRebootAfterRemoval, 0);
  EXPECT_TRUE(watches[0]->hProcess.bReaped) << "the removal had ended";
  EXPECT_EQ(Status(L"KstSmplW2100"), DEPLOY_IDLE);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].nMessage, 0x3Eu);
  // Gone from the list: a second pass finds nothing to remove.
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_EQ(watches.size(), 1u);
}

TEST_F(DeployRequests, ForcedRemovalCommandsThatCannotRunLeaveTheStatusAlone) {
  struct Case {
    // One command names a program that does not exist, the other is empty; both must end alike.
    std::wstring command;
  } cases[] = {{L"/nonexistent/uninstall --all"}, {L""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.size());
    // Registered anew for each case, because the call takes the record out of the list even when
    // its command cannot run.
    Installed(L"KstSmplW2100", L"2.1", L"0409", {}, c.command);
    // The call reports success although nothing ran. That no command started shows only in the
    // missing watcher and the unchanged status.
    EXPECT_EQ(deploy_ForceUninstall(L"KstSmplW2100"), KST_OK);
    EXPECT_TRUE(ListIds().empty()) << "the record is out of the list";
    EXPECT_TRUE(watches.empty());
    EXPECT_EQ(Status(L"KstSmplW2100"), DEPLOY_NEVER_REQUESTED);
  }
}

TEST_F(DeployRequests, ForcedRemovalWaitEndsWhenTheServiceStops) {
  Installed(L"KstSmplW2100", L"2.1", L"0409", {}, L"/bin/sleep 3");
  // The stop has to come from a second thread, since the removal blocks this one while it waits
  // for the command.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sync_SetEvent(stop.get()), KST_OK);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(deploy_ForceUninstall(L"KstSmplW2100"), KST_E_FAIL);
  const auto waited = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // The command sleeps for 3 seconds, so returning within 2.5 shows that the stop ended the wait
  // and not the command.
  EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the wait ended before the command";
  // The record is already gone although the wait was cut short, and no watcher takes over the
  // process.
  EXPECT_TRUE(ListIds().empty());
  EXPECT_TRUE(watches.empty());
}

TEST_F(DeployRequests, ForcedRemovalOfTheAgentSendsItsRemovalNoticeOnce) {
  Installed(L"KSTAGENT1000", L"1.0", L"0409", {}, L"/bin/touch " + text_Utf8ToWide(Path("agent-removed")));
  Product(L"KSTAGENT1000", {{L"ForceUninstall", L"1"}});
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  // The second pass finds the removal already pending; the counter below stays at 1 because the
  // notice must not go out twice.
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(deploy_State().bAgentRemovalPending.load());
  EXPECT_EQ(comm_State().bRemovalPending.load(), 1);
  EXPECT_EQ(agentUninstalls, 1);
  // Unlike other products, the agent keeps its record in the list while its removal is pending.
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KSTAGENT1000"});
  EXPECT_FALSE(fs::exists(Path("agent-removed"))) << "the agent's own command is not run here";
}

class DeployLegacy : public DeployTestEnv {
 protected:
  // Copies a fixture library into the product's package folder, where the check looks for it. An
  // older copy is overwritten.
  void PutLibrary(const std::string& id, const std::string& from, const std::string& name = "detect.so") {
    fs::create_directories(PackageDir(id));
    fs::copy_file(from, PackageDir(id) / name, fs::copy_options::overwrite_existing);
  }
  static std::string Detector() { return std::string(KST_TEST_DEPLOY_FIXTURE_DIR) + "/deploy_fixture_legacy" KST_TEST_DLL; }
  // Writes the registry entry from which a forced legacy removal takes its command. Registered
  // tells afterwards whether the entry is still there.
  void RegisterLegacy(const std::wstring& id, const std::wstring& uninstall) {
    RegKey key;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key), KST_OK);
    ASSERT_EQ(reg_SetString(&key, L"Uninstall Command", uninstall), KST_OK);
    ASSERT_EQ(reg_SetString(&key, L"Software ID", id), KST_OK);
  }
  bool Registered(const std::wstring& id) {
    RegKey key;
    return reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key) == KST_OK;
  }
};

// The steps build on each other: the reload count runs on, and LegcHere1000 keeps its library and
// policies to the end. The same library is copied for both products, so the differing outcomes
// come from the answer it gives for each ID.
TEST_F(DeployLegacy, TheDetectionLibraryDecidesBetweenRequestReloadAndRemoval) {
  // Not installed, forced on: the package is requested.
  PutLibrary("LegcGone1000", Detector());
  Policy(L"LegcGone1000", L"ForceInstall", L"1");
  Policy(L"LegcGone1000", L"InstallPackage", L"LegcGone1000\\1.0\\0409");
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcGone1000", L"detect.so"), KST_OK);
  EXPECT_EQ(Requests(), std::vector<std::wstring>{L"PackageRequest: LegcGone1000\\1.0\\0409"});
  // A product that is not installed has nothing to load, so the plugin list is not rebuilt.
  EXPECT_EQ(reloads, 0);
  // Installed, left alone: the plugin list is rebuilt.
  PutLibrary("LegcHere1000", Detector());
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", L"detect.so"), KST_OK);
  EXPECT_EQ(reloads, 1);
  // Installed, forced off: unregistered, its command runs, a watcher offers the reboot.
  RegisterLegacy(L"LegcHere1000", L"/bin/touch " + text_Utf8ToWide(Path("legacy-removed")));
  Policy(L"LegcHere1000", L"ForceUninstall", L"1");
  Policy(L"LegcHere1000", L"ForceUninstallReboot", L"1");
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", L"detect.so"), KST_OK);
  EXPECT_FALSE(Registered(L"LegcHere1000"));
  EXPECT_EQ(reloads, 2);
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0]->szSoftwareID, L"LegcHere1000");
  EXPECT_EQ(watches[0]->bRebootAfterRemoval, 1);
  // The command may still be running when the check returns, so the test waits for the process
  // before it looks for the file.
  ASSERT_EQ(pproc_Wait(watches[0]->hProcess, 10000), KST_OK);
  EXPECT_TRUE(fs::exists(Path("legacy-removed")));
  EXPECT_EQ(Status(L"LegcHere1000"), DEPLOY_IDLE);
  // A removal command longer than its room is refused whole, never cut: the entry stays.
  RegisterLegacy(L"LegcHere1000", L"/bin/touch " + text_Utf8ToWide(Path(std::string(300, 'x'))));
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", L"detect.so"), KST_E_NOT_FOUND);
  EXPECT_TRUE(Registered(L"LegcHere1000"));
  // Still the one watcher from the removal before, so the refused command was not started.
  EXPECT_EQ(watches.size(), 1u);
  EXPECT_NE(ReadFile((dir / "logs" / "error.log").string()).find("longer than 259"), std::string::npos);
  // Takes away the entry that the refusal left behind, so the next check meets a product without
  // one.
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\LegcHere1000"), KST_OK);
  // Forced off again, but no registry entry is left: nothing runs.
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", L"detect.so"), KST_E_NOT_FOUND);
  EXPECT_EQ(watches.size(), 1u);
}

TEST_F(DeployLegacy, ALibraryThatIsMissingUnsafeOrWithoutTheExport) {
  // This library loads but lacks the function that the check asks for, unlike the missing files
  // further down.
  PutLibrary("LegcHere1000", std::string(KST_TEST_FIXTURE_DIR) + "/plugin_fixture_noexports" KST_TEST_DLL, "plain.so");
  Policy(L"LegcHere1000", L"ForceInstall", L"1");
  Policy(L"LegcHere1000", L"InstallPackage", L"LegcHere1000\\1.0\\0409");
  // Without the export the product counts as not installed, whatever its ID says.
  EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", L"plain.so"), KST_OK);
  // The product is forced on and counts as not installed, so its package is requested.
  EXPECT_EQ(Requests().size(), 1u);
  // Emptied so that the last check of the test sees only what the refused names might have sent.
  asspipe_DiscardQueues();
  // A real library outside the product's folder: the name with "../" must be refused for where it
  // points, not because nothing is there.
  fs::copy_file(Detector(), dir / "AgentDB" / "Data" / "outside.so");
  for (const wchar_t* name : {L"missing.so", L"../outside.so", L""}) {
    SCOPED_TRACE(text_WideToUtf8(name));
    EXPECT_EQ(deploy_CheckLegacyProduct(L"LegcHere1000", name), KST_E_FAIL);
  }
  // The product ID becomes part of the path too, so one that leads out of the data folder is
  // refused like a bad library name.
  EXPECT_EQ(deploy_CheckLegacyProduct(L"../LegcHere1000", L"plain.so"), KST_E_FAIL);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DeployLegacy, ALibraryOnDiskIsAskedInsteadOfRequested) {
  PutLibrary("LegcHere1000", Detector());
  // The download path is set as well, so a request could be sent. That none is queued shows that
  // the library on disk comes first.
  Product(L"LegcHere1000", {{L"LegacyPreinstall", L"detect.so"}, {L"LegacyInstallPath", L"Legacy\\Here"}});
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(Requests().empty());
  // The library reports the product as installed and nothing forces it off, so the plugin list is
  // rebuilt once.
  EXPECT_EQ(reloads, 1);
}

}  // namespace
