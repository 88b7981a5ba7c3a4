// The deployment pass: platform admission, the install decision against PluginList, the
// retries from the package on disk, the disk-space check, and the pending list's conflicts.
#include "service/deploy/deploy_products.h"

#include <gtest/gtest.h>

#include "libs/comn/machine.h"
#include "service/deploy/deploy_ageing.h"
#include "service/deploy/deploy_pending.h"
#include "service/deploy/deploy_test_env.h"

namespace {

class DeployPass : public DeployTestEnv {};

// A missing key and an empty one differ: without "Platforms" the product is not admitted and no
// event is raised, while an empty list admits it. A mismatch raises the event only with
// "ForceInstall", so the Win32 row with L"0" expects none.
TEST_F(DeployPass, PlatformsDecideAdmissionAndAForcedMismatchIsReportedOnce) {
  struct Case {
    const wchar_t* platforms;  // null: no key
    const wchar_t* forceInstall;
    int32_t allowed;
    size_t events;
  } cases[] = {
      {nullptr, L"1", 0, 0},   {L"Linux", L"1", 1, 0},   {L"Linux:6", L"0", 1, 0},
      {L"Win32", L"0", 0, 0},  {L"Win32|Linux:5", L"1", 0, 1}, {L"", L"1", 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own ID, PlatTest1000 onwards, so the event mask kept in the history for
    // one does not silence the next.
    const std::wstring id = L"PlatTest" + std::to_wstring(1000 + n++);
    SCOPED_TRACE(testing::Message() << text_WideToUtf8(id));
    events.clear();
    Policy(id, L"ForceInstall", c.forceInstall);
    if (c.platforms) Policy(id, L"Platforms", c.platforms);
    EXPECT_EQ(deploy_IsPlatformAllowed(id), c.allowed);
    // For the forced mismatch, the second call must give the same answer without raising the event
    // again.
    EXPECT_EQ(deploy_IsPlatformAllowed(id), c.allowed);
    ASSERT_EQ(events.size(), c.events) << "raised at most once";
    if (c.events) {
      EXPECT_EQ(events[0].nEventId, 2216);
      EXPECT_EQ(events[0].text, L"msg119 " + id + L"/HOST1");
      EXPECT_EQ(events[0].params, id);
      EXPECT_EQ(deploy_GetEventMask(History(), id), DEPLOY_EVENT_PLATFORM);
    }
  }
}

TEST_F(DeployPass, AProductWithoutPlatformsIsNeverInstalledRemovedOrRequested) {
  // 2.2 is wanted and 2.1 installed, with a package on disk and both forces set, so an action
  // would be due if the product were admitted.
  Product(L"KstSmplW2100", {{L"ForceInstall", L"1"}, {L"ForceUninstall", L"1"},
                            {L"InstallPackage", L"KstSmplW2100\\2.2\\0409"}});
  // A null value takes the key out, the one thing that keeps this product from being handled.
  ASSERT_GE(qrvmcomn_WriteProfileStringW(L"KstSmplW2100", L"Platforms", nullptr, PolicyPath().c_str()), 0);
  Installed(L"KstSmplW2100", L"2.1");
  PutPackage("KstSmplW2100");
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KstSmplW2100"});
  EXPECT_TRUE(watches.empty());
  EXPECT_EQ(Status(L"KstSmplW2100"), DEPLOY_NEVER_REQUESTED);
}

// Installed: KstSmplW2100 in version 2.1, language 0409.
TEST_F(DeployPass, InstallPackageDecidesWhetherTheInstalledProductIsPresent) {
  struct Case {
    const wchar_t* wanted;  // the policy's Software ID
    const wchar_t* forceInstall;
    const wchar_t* package;
    int32_t needs;
  } cases[] = {
      {L"KstSmplW2100", L"1", L"KstSmplW2100\\2.1\\0409", 0},
      {L"KstSmplW2100", L"1", L"kstsmplw2100\\2.1\\0409\\", 0},  // case and final backslash
      {L"KstSmplW2100", L"1", L"KstSmplW2100\\2.2\\0409", 1},    // another version
      {L"KstSmplW2100", L"0", L"KstSmplW2100\\2.2\\0409", 0},    // nothing forced
      {L"KstSmplW1000", L"1", L"KstSmplW1000\\1.0\\0409", 1},    // an older ID: "present" only by its package
      {L"KstSmplW3000", L"1", L"KstSmplW3000\\3.0\\0409", 1},    // a newer one is missing
  };
  Installed(L"KstSmplW2100", L"2.1", L"0409");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << text_WideToUtf8(c.wanted) << " " << text_WideToUtf8(c.package));
    Policy(c.wanted, L"ForceInstall", c.forceInstall);
    Policy(c.wanted, L"InstallPackage", c.package);
    // deploy_MatchesPolicy reads the policy under the registered record's ID, not the wanted one,
    // so the installed product's section is set too. In the KstSmplW1000 row the installed product
    // is compared with "KstSmplW1000\1.0\0409\" and does not match.
    Policy(L"KstSmplW2100", L"ForceInstall", c.forceInstall);
    Policy(L"KstSmplW2100", L"InstallPackage", c.package);
    // A null pending list will do, since these products have no "LegacyPreinstall" and nothing is
    // queued.
    EXPECT_EQ(deploy_NeedsInstall(c.wanted, nullptr), c.needs);
  }
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KstSmplW2100"}) << "nothing was removed";
}

TEST_F(DeployPass, TheSameVersionInAnotherLanguageIsRemovedBeforeTheWantedOneIsRequested) {
  const std::string marker = Path("removed");
  // Only the language differs from the wanted package, 0407 against 0409. The removal command
  // creates the marker, which shows that it ran.
  Installed(L"KstSmplW2100", L"2.1", L"0407", {}, L"/bin/touch " + text_Utf8ToWide(marker));
  Product(L"KstSmplW2100", {{L"ForceInstall", L"1"}, {L"InstallPackage", L"KstSmplW2100\\2.1\\0409"}});
  // One pass does both: deploy_NeedsInstall removes the product during its check, and the request
  // goes out at the end.
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(ListIds().empty());
  EXPECT_TRUE(std::filesystem::exists(marker));
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0]->szSoftwareID, L"KstSmplW2100");
  EXPECT_EQ(watches[0]->bInstall, 0);
  EXPECT_EQ(Requests(), std::vector<std::wstring>{L"PackageRequest: KstSmplW2100\\2.1\\0409"});
  EXPECT_EQ(Status(L"KstSmplW2100"), DEPLOY_REQUESTED);
  EXPECT_EQ(deploy_GetInstallPackage(History(), L"KstSmplW2100"), L"KstSmplW2100\\2.1\\0409");
}

// The language is the last component whether or not the path ends in a backslash: a product in
// the wanted language is never removed for it.
TEST_F(DeployPass, AFinalBackslashDoesNotMakeTheWantedLanguageEmpty) {
  // "2.1.0" is not "2.1", so the product does not count as present and the languages are compared.
  // Both are 0409; were the final backslash kept, the wanted language would come out empty and the
  // product would be removed.
  Installed(L"KstSmplW2100", L"2.1.0", L"0409", {}, L"/bin/touch " + text_Utf8ToWide(Path("removed")));
  Product(L"KstSmplW2100", {{L"ForceInstall", L"1"}, {L"InstallPackage", L"KstSmplW2100\\2.1\\0409\\"}});
  EXPECT_EQ(deploy_NeedsInstall(L"KstSmplW2100", nullptr), 1) << "another version string";
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KstSmplW2100"});
  EXPECT_FALSE(std::filesystem::exists(Path("removed")));
}

TEST_F(DeployPass, TheAgentCountsAsPresentWhenItsVersionIsThePolicys) {
  // Versions are compared as text, so "1.0.0" does not match "1.0", and a missing key matches
  // nothing.
  struct Case {
    const wchar_t* version;  // null: no key
    int32_t needs;
  } cases[] = {{L"1.0", 0}, {L"1.0.0", 1}, {L"2.0", 1}, {nullptr, 1}};
  Installed(L"KSTAGENT1000", L"1.0");
  agentVersion = L"1.0";
  Policy(L"KSTAGENT1000", L"ForceInstall", L"1");
  Policy(L"KSTAGENT1000", L"InstallPackage", L"KSTAGENT1000\\1.0\\0409");  // the agent ignores it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? text_WideToUtf8(c.version) : "none");
    ASSERT_GE(qrvmcomn_WriteProfileStringW(L"KSTAGENT1000", L"Version", c.version, PolicyPath().c_str()), 0);
    EXPECT_EQ(deploy_NeedsInstall(L"KSTAGENT1000", nullptr), c.needs);
  }
  // The registered record still says 1.0; the result comes from the version that pfnAgentVersion
  // reports.
  agentVersion = L"2.0";
  Policy(L"KSTAGENT1000", L"Version", L"2.0");
  EXPECT_EQ(deploy_NeedsInstall(L"KSTAGENT1000", nullptr), 0);
}

TEST_F(DeployPass, AnInstalledProductWhoseConflictsNameTheFamilySupersedesOlderVersionsOnly) {
  // Version part 2000 is above 1000 only, so of the three wanted products just WantedPr1000 is
  // held back.
  Installed(L"OtherPrd2000", L"2.0", L"0409", {L"WantedPr"});
  for (auto [id, needs] : {std::pair{L"WantedPr1000", 0}, {L"WantedPr2000", 1}, {L"WantedPr3000", 1}}) {
    SCOPED_TRACE(text_WideToUtf8(id));
    Policy(id, L"ForceInstall", L"1");
    Policy(id, L"InstallPackage", std::wstring(id) + L"\\1.0\\0409");
    EXPECT_EQ(deploy_NeedsInstall(id, nullptr), needs);
  }
}

TEST_F(DeployPass, PendingListConflictsKeepTheNewerProduct) {
  struct Entry {
    const wchar_t* id;
    const wchar_t* conflicts;
  };
  // Each row gives the entries in the order they are added and the IDs that are left. Row two,
  // traced: BbbbBbbb0900 names AaaaAaaa, but "1000" <= "0900" is false and the entry stays; then
  // that entry's own conflict with BbbbBbbb refuses the newcomer.
  struct Case {
    const char* name;
    std::vector<Entry> added;  // in order
    std::vector<std::wstring> want;
  } cases[] = {
      {"each names the other, the later is newer", {{L"AaaaAaaa1000", L"BbbbBbbb"}, {L"BbbbBbbb1000", L"AaaaAaaa"}},
       {L"BbbbBbbb1000"}},
      {"each names the other, the later is older", {{L"AaaaAaaa1000", L"BbbbBbbb"}, {L"BbbbBbbb0900", L"AaaaAaaa"}},
       {L"AaaaAaaa1000"}},
      {"only the earlier names the later's family", {{L"AaaaAaaa1000", L"BbbbBbbb"}, {L"BbbbBbbb2000", L""}},
       {L"BbbbBbbb2000"}},
      {"only the earlier names it, same version part", {{L"AaaaAaaa1000", L"BbbbBbbb"}, {L"BbbbBbbb1000", L""}},
       {L"BbbbBbbb1000"}},
      {"the earlier is newer than the one it names", {{L"AaaaAaaa3000", L"BbbbBbbb"}, {L"BbbbBbbb2000", L""}},
       {L"AaaaAaaa3000"}},
      {"a newer version of the family replaces", {{L"FamilyXx1000", L""}, {L"FamilyXx2000", L""}}, {L"FamilyXx2000"}},
      {"an older version of the family is refused", {{L"FamilyXx2000", L""}, {L"FamilyXx1000", L""}}, {L"FamilyXx2000"}},
      {"the same product once", {{L"FamilyXx2000", L""}, {L"FamilyXx2000", L""}}, {L"FamilyXx2000"}},
      {"empty pieces skipped, unrelated kept", {{L"CcccCccc1000", L""}, {L"AaaaAaaa1000", L"||BbbbBbbb||"}},
       {L"CcccCccc1000", L"AaaaAaaa1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvSLL2 list = nullptr;
    ASSERT_EQ(deploy_CreatePending(&list), KST_OK);
    for (const Entry& e : c.added) {
      // Written even when empty, so that the read succeeds and deploy_AddPending returns KST_OK
      // for a refused product too.
      Policy(e.id, L"Conflicts", e.conflicts);
      EXPECT_EQ(deploy_AddPending(list, e.id, false, L""), KST_OK);
    }
    std::vector<std::wstring> got;
    for (void* n = qvSLL2_XGetHead(list, 1, 1); n; n = qvLL2_XGetNext(n))
      got.emplace_back(static_cast<PendingInstall*>(n)->szSoftwareID);
    qvSLL2_LockRelease(list);
    EXPECT_EQ(got, c.want);
    deploy_FreePending(list);
    ASSERT_GE(qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, PolicyPath().c_str()), 0);
    // IDs such as AaaaAaaa1000 come back in several rows, so each row begins without a policy
    // file.
    std::filesystem::remove(text_WideToUtf8(PolicyPath()));
  }
}

TEST_F(DeployPass, MoreThanTwentyConflictsKeepTheFirstTwenty) {
  std::wstring many;
  // The names run from Confl1001000 to Confl1241000. The last one kept has index 19, so it is
  // Confl1191000, and five are dropped; the final bar adds just an empty piece.
  for (int i = 0; i < 25; ++i) many += L"Confl" + std::to_wstring(100 + i) + L"1000|";
  Policy(L"ManyConf1000", L"Conflicts", many);
  qvSLL2 list = nullptr;
  ASSERT_EQ(deploy_CreatePending(&list), KST_OK);
  ASSERT_EQ(deploy_AddPending(list, L"ManyConf1000", true, L"detect.so"), KST_OK);
  auto* e = static_cast<PendingInstall*>(qvSLL2_XGetHead(list, 0, 1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->nConflicts, 20);
  EXPECT_STREQ(e->aszConflicts[19], L"Confl1191000");
  EXPECT_EQ(e->bLegacy, 1);
  EXPECT_STREQ(e->szLegacyPreinstall, L"detect.so");
  deploy_FreePending(list);
}

// "InstallRetryLimit" 3, an installer that always fails: the package on disk once, a fresh
// request, that package twice more, then event 2202 once; a new start tries again.
TEST_F(DeployPass, RetryLimitSequenceRaisesEvent2202Once) {
  const std::wstring id = L"KstSmplW2100";
  Product(id, {{L"ForceInstall", L"1"}, {L"InstallPackage", L"KstSmplW2100\\2.1\\0409"}});
  PutPackage("KstSmplW2100");
  // The numbers are totals since the start, one step for each pass. Pass 2 requests instead of
  // installing because the package on disk was used once; passes 3 and 4 bring the count from 1 to
  // 3, pass 5 reports the limit and pass 6 adds nothing.
  struct Step {
    size_t installs, requests;
    std::vector<int32_t> events;
  } steps[] = {{1, 0, {}}, {1, 1, {}}, {2, 1, {}}, {3, 1, {}}, {3, 1, {2202}}, {3, 1, {2202}}};
  size_t requests = 0;
  for (const Step& s : steps) {
    ASSERT_EQ(deploy_CheckProducts(), KST_OK);
    requests += Requests().size();
    // Emptied after counting, so the next pass adds only its own requests to the total.
    asspipe_DiscardQueues();  // sent
    EXPECT_EQ(installs.size(), s.installs);
    EXPECT_EQ(requests, s.requests);
    EXPECT_EQ(EventIds(), s.events);
  }
  EXPECT_EQ(events[0].text, L"msg116 HOST1/" + id);
  // Clears the count and the flag, so the package on disk is tried at once, as in the first pass.
  ASSERT_EQ(deploy_ResetHistory(), KST_OK);
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_EQ(installs.size(), 4u) << "the counters start afresh at the next start";
}

TEST_F(DeployPass, ARunningInstallerBlocksAnotherInstallOfTheProduct) {
  Product(L"KstSmplW2100", {{L"ForceInstall", L"1"}, {L"InstallPackage", L"KstSmplW2100\\2.1\\0409"}});
  PutPackage("KstSmplW2100");
  // Without this status the package on disk would be installed, since nothing is registered for
  // the product.
  ASSERT_EQ(deploy_SetRequestStatus(History(), L"KstSmplW2100", DEPLOY_INSTALLING), KST_OK);
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DeployPass, TooLittleDiskSpaceRaisesEvent2204OnceAndRequestsNothing) {
  uint64_t freeBytes = 0;
  ASSERT_GE(qrvmcomn_get_disk_free_spaceW(text_Utf8ToWide(dir.string()).c_str(), &freeBytes), 0);
  const uint64_t freeKb = freeBytes >> 10;
  // The largest need has to fit a signed 32-bit number of KB, hence 2147483647. The 10,000,000 KB
  // on top keep the need above the free space even if that changes somewhat during the test.
  ASSERT_LT(freeKb + 10'000'000, 2147483647u) << "the test needs a file system below 2 TB free";
  struct Case {
    std::wstring need;
    bool bRequested;
  } cases[] = {{L"0", true}, {L"1", true}, {std::to_wstring(freeKb + 10'000'000), false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::wstring id = L"DiskTest" + std::to_wstring(1000 + n++);
    SCOPED_TRACE(text_WideToUtf8(c.need));
    events.clear();
    asspipe_DiscardQueues();
    Product(id, {{L"ForceInstall", L"1"}, {L"InstallPackage", id + L"\\1.0\\0409"}, {L"MinRequiredDiskSpace", c.need}});
    ASSERT_EQ(deploy_CheckProducts(), KST_OK);
    // The second pass shows that a shortage is reported once.
    ASSERT_EQ(deploy_CheckProducts(), KST_OK);
    bool found = false;
    for (const auto& r : Requests()) found = found || r.find(id) != std::wstring::npos;
    EXPECT_EQ(found, c.bRequested);
    std::vector<int32_t> mine;
    // Products of earlier cases stay in the policy and are checked again, so the events are picked
    // out by ID.
    for (const auto& e : events)
      if (e.params == id) mine.push_back(e.nEventId);
    EXPECT_EQ(mine, c.bRequested ? std::vector<int32_t>{} : std::vector<int32_t>{2204});
  }
}

TEST_F(DeployPass, LegacyProductWithoutForceInstallAsksForItsDetectionLibrary) {
  // deploy_NeedsInstall returns 0 here but queues the product itself, so deploy_StartInstall is
  // not reached and its history keys stay untouched.
  Product(L"LegcGone1000", {{L"LegacyPreinstall", L"detect.so"}, {L"LegacyInstallPath", L"Legacy\\Gone"}});
  Product(L"LegcNone1000", {{L"LegacyPreinstall", L"detect.so"}});  // no install path: nothing asked
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_EQ(Requests(), std::vector<std::wstring>{L"LegacyPreinstallRequest: LegcGone1000|detect.so|Legacy\\Gone"});
  EXPECT_EQ(Status(L"LegcGone1000"), DEPLOY_NEVER_REQUESTED) << "no history key changes";
}

// Software IDs from the policy name folders only when they are one plain name.
TEST_F(DeployPass, AnUnsafeSoftwareIdNeverReachesAPackageOutsideTheDataFolder) {
  const std::wstring id = L"../Evil1000";
  // From AgentDB/Data the ID "../Evil1000" leads to AgentDB/Evil1000, so the file lies exactly
  // where a plain joining of the path would find it.
  std::filesystem::create_directories(dir / "AgentDB" / "Evil1000");
  std::ofstream(dir / "AgentDB" / "Evil1000" / "Install.pkg") << "[Install]\r\n";
  Product(id, {{L"ForceInstall", L"1"}, {L"InstallPackage", L"Evil\\1.0\\0409"}});
  ASSERT_EQ(deploy_CheckProducts(), KST_OK);
  EXPECT_TRUE(installs.empty());
}

}  // namespace
