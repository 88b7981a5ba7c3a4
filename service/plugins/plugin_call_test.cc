// The sample plugins driven through every entry point, a library that went missing, and the
// call budget with its quarantine.
#include "service/plugins/plugin_call.h"

#include <cstdlib>

#include "service/plugins/plugin_collect.h"
#include "service/plugins/plugin_test_env.h"
#include "service/testsupport/test_env.h"

using namespace plugin_test;

namespace {

class PluginCallTest : public PluginTestEnv {
 protected:
  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void Load() { ASSERT_EQ(plugin_CreateList(), KST_OK); }
  int32_t Properties(const std::wstring& id) {
    // Starts at -1 to tell a record that was not found from a plugin result of 0.
    int32_t r = -1;
    plugin_WithRecord(id, [&](PluginRecord* rec) { r = plugin_CallGetProperties(rec); });
    return r;
  }
  int32_t Enforce(const std::wstring& id) {
    int32_t r = -1;
    plugin_WithRecord(id, [&](PluginRecord* rec) { r = plugin_CallEnforcePolicy(rec); });
    return r;
  }
  std::string Report() { return ReadText(dir / "report.txt"); }
  std::wstring ReportPath() { return W(dir / "report.txt"); }
};

TEST_F(PluginCallTest, TheWideSampleDeliversPropertiesReadsItsPolicyAndRunsAMonitoredTask) {
  Register(L"KSTSMPLW2100", SampleW(), {{L"Product Name", L"Wide Sample"}});
  Load();
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 1);
  EXPECT_EQ(props[L"KSTSMPLW2100\\Status/Edition"], L"Wide sample");
  EXPECT_EQ(props[L"KSTSMPLW2100\\Status/Build"], L"2100");
  // Larger than 32 bits can hold, like the Quota below, so a narrowed number would show.
  EXPECT_EQ(props[L"KSTSMPLW2100\\Status/DiskQuota"], L"5000000000");
  EXPECT_EQ(props[L"KSTSMPLW2100\\Status/Greeting"], L"Gr\u00fc\u00dfe");
  // 0x24 announces a properties call and comes with the product name, not the Software ID.
  EXPECT_EQ(info.back(), std::make_pair(0x24u, std::wstring(L"Wide Sample")));

  const std::wstring s = L"KSTSMPLW2100\\Settings";
  Policy(s, L"Message", L"hello");
  Policy(s, L"RunSeconds", L"7");
  Policy(s, L"Quota", L"-12345678901");
  Policy(s, L"ReportFile", ReportPath());
  EXPECT_EQ(Enforce(L"KSTSMPLW2100"), 1);
  EXPECT_EQ(Report(), "policy Message=hello RunSeconds=7 ExitCode=0 Quota=-12345678901\n");

  // A task: its own reference to the library, a cookie, all three monitoring exports.
  std::ofstream(dir / "AgentDB" / "Task" / "nightly.tsk")
      << "[Settings]\nRunSeconds=0\nExitCode=3\nReportFile=" << (dir / "task.txt").string() << "\n";
  TaskRunRecord run;
  // The run takes its library reference before the task starts; otherwise the library could be
  // unloaded when plugin_CallEnforceTask returns, with the task still using it.
  plugin_WithRecord(L"KSTSMPLW2100", [&](PluginRecord* rec) {
    ASSERT_EQ(plugin_OpenTaskRun(rec, &run), KST_OK);
    EXPECT_EQ(plugin_CallEnforceTask(rec, L"nightly", &run.pCookie), 1);
  });
  ASSERT_NE(run.pCookie, 0u);
  ASSERT_TRUE(run.pfnGetTaskStatus && run.pfnStopTask && run.pfnFreeCookie);
  EXPECT_NE(run.pfnGetTaskStatus(run.pCookie), 0);  // a run of 0 s has ended
  // The calls go in the order the cookie needs: stop, free, then close, after which the function
  // pointers are gone. "Stopped=1" in the report shows that the stop arrived.
  run.pfnStopTask(run.pCookie);
  run.pfnFreeCookie(run.pCookie);
  plugin_CloseTaskRun(&run);
  EXPECT_EQ(run.hPluginModule, nullptr);
  EXPECT_EQ(ReadText(dir / "task.txt"), "task ExitCode=3 Stopped=1\n");
}

// Covers each source of a value for an 8-bit plugin: the registry, the language table, the machine
// names and a name that nobody knows.
TEST_F(PluginCallTest, TheEightBitSampleGetsItsVariablesExpanded) {
  Register(L"KSTSMPLA1300", SampleA(), {{L"Language", L"German"}});
  Load();
  EXPECT_EQ(Properties(L"KSTSMPLA1300"), 1);
  EXPECT_EQ(props[L"KSTSMPLA1300\\Status/Edition"], L"8-bit sample");
  EXPECT_EQ(props[L"KSTSMPLA1300\\Status/Build"], L"1300");

  const std::wstring s = L"KSTSMPLA1300\\Settings";
  Policy(s, L"ReportFile", ReportPath());
  Policy(s, L"LogFolder", L"<SOFTWARE_INSTALLED_DIR>/logs");
  // Written in lower case on purpose, as display names match in any case. The report has "\xe4",
  // the letter in code page 1252, because the product is registered as German.
  Policy(s, L"ScanTarget", L"<all_fixed_disks>");
  // "<SYSTEM_ROOT>etc" becomes "/etc", and the unknown name keeps its brackets.
  Policy(s, L"Message", L"<SYSTEM_ROOT>etc <NO_SUCH_VARIABLE_KST>");
  EXPECT_EQ(Enforce(L"KSTSMPLA1300"), 1);
  const std::string folder = std::string(KST_TEST_PLUGIN_DIR);
  EXPECT_EQ(Report(), "policy LogFolder=" + folder + "/logs\n" +
                          "policy ScanTarget=Alle feststehenden Datentr\xe4ger\n" +
                          "policy Message=/etc <NO_SUCH_VARIABLE_KST>\n");

  std::ofstream(dir / "AgentDB" / "Task" / "scan.tsk")
      << "[Settings]\nTarget=<SYSTEM_DIR>\nReportFile=" << (dir / "task.txt").string() << "\n";
  TaskRunRecord run;
  plugin_WithRecord(L"KSTSMPLA1300", [&](PluginRecord* rec) {
    ASSERT_EQ(plugin_OpenTaskRun(rec, &run), KST_OK);
    EXPECT_EQ(plugin_CallEnforceTask(rec, L"scan", &run.pCookie), 1);
  });
  // A cookie of 0 together with missing monitoring exports is a valid task run, and closing it
  // still has to work.
  EXPECT_EQ(run.pCookie, 0u);  // not monitored
  EXPECT_EQ(run.pfnGetTaskStatus, nullptr);
  EXPECT_EQ(run.pfnFreeCookie, nullptr);
  plugin_CloseTaskRun(&run);
  EXPECT_EQ(ReadText(dir / "task.txt"), "task Target=/usr/bin\n");
}

// Both products go through the same check; the one whose wanted version equals its stamp must not
// appear among the downloads.
TEST_F(PluginCallTest, APolicyVersionThatDiffersFromTheLibraryAsksForADownload) {
  Register(L"KSTSMPLW2100", SampleW());
  Register(L"KSTSMPLA1300", SampleA());
  Load();
  Policy(L"KSTSMPLW2100", L"PluginVersion", L"2.1.0.0");  // the library's own stamp
  Policy(L"KSTSMPLA1300", L"PluginVersion", L"1.4.0.0");
  Enforce(L"KSTSMPLW2100");
  Enforce(L"KSTSMPLA1300");
  EXPECT_EQ(downloads, std::vector<std::wstring>{L"KSTSMPLA1300"});
}

TEST_F(PluginCallTest, ALibraryThatWentMissingUnregistersItsProductAndTheCollectionDropsIt) {
  // Works on a copy, because the test deletes the library after the list was made.
  const std::string lib = CopyLibrary(SampleA(), "a.so");
  Register(L"KSTSMPLA1300", lib);
  Register(L"KSTSMPLW2100", SampleW());
  Load();
  std::filesystem::remove(lib);
  std::vector<std::pair<std::wstring, int32_t>> seen;
  plugin_CollectProperties([&](const PluginRecord& r, int32_t result) { seen.emplace_back(r.szSoftwareID, result); });
  // The product whose library is gone is still passed to the visitor, with the result 0, and
  // leaves the list by the end of the collection.
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, int32_t>>{{L"KSTSMPLW2100", 1}, {L"KSTSMPLA1300", 0}}));
  EXPECT_FALSE(Registered(L"KSTSMPLA1300"));
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KSTSMPLW2100"});
  EXPECT_TRUE(LogHas(L"The plugin library of KSTSMPLA1300 (") || LogHas(L"is missing"));
}

// The time comes from the test's clock, so the calls return at once and take the path of a call
// that was joined but ran too long.
TEST_F(PluginCallTest, ThreeOverrunsInARowQuarantineUntilTheProductIsLoadedAnew) {
  Register(L"KSTSMPLW2100", SampleW());
  Load();
  tickMs = 400;  // every call "takes" longer than the budget by the clock
  budgetMs = 300;
  EXPECT_EQ(Enforce(L"KSTSMPLW2100"), 1);  // an overrun that returned keeps its result
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 1);
  EXPECT_FALSE(plugin_HealthIsQuarantined(L"KSTSMPLW2100"));
  EXPECT_TRUE(LogHas(L"The call of KSTSMPLW2100 took 400 ms, more than its budget."));
  // The third overrun. Policy and properties calls count together, so the order policy,
  // properties, policy is enough.
  EXPECT_EQ(Enforce(L"KSTSMPLW2100"), 1);
  EXPECT_TRUE(plugin_HealthIsQuarantined(L"KSTSMPLW2100"));
  // Emptied so that the check below proves that the plugin wrote nothing, not just that the result
  // was 0.
  props.clear();
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 0);  // not called any more
  EXPECT_TRUE(props.empty());

  // The agent reports the quarantine under its own Software ID.
  plugin_ReportHealth();
  EXPECT_EQ(props[L"KSTAGENT2000\\PluginHealth/KSTSMPLW2100"], L"quarantined");
  // Still 3 after the refused call: a quarantined product is turned away before anything is
  // recorded.
  EXPECT_EQ(props[L"KSTAGENT2000\\PluginHealth/KSTSMPLW2100.Overruns"], L"3");
  EXPECT_EQ(props[L"KSTAGENT2000\\PluginHealth/KSTSMPLW2100.LastMs"], L"400");

  // One call within the budget in between starts the count again; a load request frees.
  tickMs = 0;
  ASSERT_TRUE(plugin_LoadRequest(L"KSTSMPLW2100"));
  EXPECT_FALSE(plugin_HealthIsQuarantined(L"KSTSMPLW2100"));
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 1);
  // Two overruns, one call in time, one more overrun: the count goes 1, 2, 0, 1 and does not reach
  // three.
  tickMs = 400;
  Properties(L"KSTSMPLW2100");
  Properties(L"KSTSMPLW2100");
  tickMs = 0;
  Properties(L"KSTSMPLW2100");
  tickMs = 400;
  Properties(L"KSTSMPLW2100");
  EXPECT_FALSE(plugin_HealthIsQuarantined(L"KSTSMPLW2100"));
}

// Here the plugin really sleeps, 3000 ms against a budget of 100, so the wait times out and the
// call is abandoned.
TEST_F(PluginCallTest, ACallThatDoesNotReturnIsLeftRunningAndTheCallerGoesOn) {
  Register(L"KSTSMPLW2100", SampleW());
  Load();
  Policy(L"KSTSMPLW2100\\Settings", L"SleepMs", L"3000");
  budgetMs = 100;
  EXPECT_EQ(Enforce(L"KSTSMPLW2100"), 0);
  // The caller is back while the plugin still sleeps inside its call.
  EXPECT_TRUE(plugin_HealthIsRunning(L"KSTSMPLW2100"));
  EXPECT_TRUE(LogHas(L"still runs after its budget of 100 ms"));
  // While that call runs the product is not called again; those calls count as overruns.
  EXPECT_EQ(Enforce(L"KSTSMPLW2100"), 0);
  // The third overrun in a row: the abandoned call was the first, and the two refused ones count
  // although no thread was started for them.
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 0);
  EXPECT_TRUE(plugin_HealthIsQuarantined(L"KSTSMPLW2100"));
  // Waits for the real end of the call, so that no plugin thread is left running when the test is
  // taken down.
  ASSERT_TRUE(plugin_WaitAbandonedCalls(20000));
  EXPECT_FALSE(plugin_HealthIsRunning(L"KSTSMPLW2100"));
  EXPECT_TRUE(LogHas(L"The abandoned call of KSTSMPLW2100 returned after"));
}

TEST_F(PluginCallTest, AnAbandonedPropertiesCallWritesNothingMore) {
  Register(L"KSTSMPLW2100", SampleW());
  Load();
  // The sample pauses after its first property; the budget ends the call during the pause.
  test_SetEnv("KSTSMPLW_PROPS_SLEEP_MS", "1500");
  budgetMs = 100;
  EXPECT_EQ(Properties(L"KSTSMPLW2100"), 0);
  // The wait comes before the count: the plugin has to have tried its remaining writes, or their
  // absence would prove nothing.
  ASSERT_TRUE(plugin_WaitAbandonedCalls(20000));
  test_UnsetEnv("KSTSMPLW_PROPS_SLEEP_MS");
  // The first property was written while the gate was open and stays, even though the call as a
  // whole gave 0.
  EXPECT_EQ(props.size(), 1u);  // the gate refused the three writes after the pause
  EXPECT_EQ(props[L"KSTSMPLW2100\\Status/Edition"], L"Wide sample");
}

}  // namespace
