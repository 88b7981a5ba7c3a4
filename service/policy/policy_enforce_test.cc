// The enforcement cycle over real plugin libraries, the takeover of the agent's own settings,
// the timer and the clamping of intervals.
#include "service/policy/policy_enforce.h"

#include <ctime>

#include "platform/clock.h"
#include "service/plugins/plugin_test_env.h"
#include "service/policy/policy_context.h"

namespace {

using plugin_test::PluginTestEnv;
namespace fs = std::filesystem;

// Runs the cycle, the timer and the clamp against real files in the fixture's folder and checks
// what they did. The fixture installs a policy context whose callbacks append short texts such as
// "tray:2" to one list, in call order, while clock, period and due time are members a test sets
// directly. A test writes its policy and Agent.ini, clears the list, runs the code and then
// compares the list, the files and the due time. Plugins must be registered before the list is
// created.
constexpr const wchar_t* kAgent = L"KSTAGENT2000";  // the plugin fixture's own Software ID

class PolicyEnforceTest : public PluginTestEnv {
 protected:
  // The base set-up goes first because the paths handed out here lie in its folder. The callbacks
  // keep a pointer to the fixture and run later, so they see the values a test sets after this
  // point.
  void SetUp() override {
    PluginTestEnv::SetUp();
    PolicyContext c;
    c.pfnAgentDBDir = [this] { return W(dir / "AgentDB"); };
    c.pfnAgentIniPath = [this] { return W(dir / "Agent.ini"); };
    c.pfnMergedPath = [this] { return W(PolicyFile()); };
    c.pfnAgentSoftwareID = [] { return std::wstring(kAgent); };
    c.pfnNow = [this] { return now.load(); };
    // The message number is written in decimal, so 0x28 shows up as "40:" before the text.
    c.pfnInfo = [this](uint32_t n, std::wstring_view t) { events.push_back(std::to_wstring(n) + L":" + std::wstring(t)); };
    c.pfnLog = [this](std::wstring_view l) { events.push_back(L"log:" + std::wstring(l)); };
    // The code under test reads and writes these two members through the pointers, so a test sees
    // a new due time without asking for it.
    c.pnPolicyInterval = &interval;
    c.ptNextPolicy = &next;
    c.pfnDeployPass = [this] { events.push_back(L"deploy"); };
    c.pfnNoteEnforced = [this](const std::wstring& id) { events.push_back(L"enforced:" + id); };
    // A missing key reads as 0, which in a takeover means tray message 3 and the listener off.
    c.pfnAgentIniInt = [this](const wchar_t* s, const wchar_t* k) {
      return qrvmcomn_GetProfileInt(s, k, 0, W(dir / "Agent.ini").c_str());
    };
    c.pfnLoadIntervals = [this] { events.push_back(L"intervals"); };
    c.pfnSetEventTrigger = [this](int32_t e, int32_t m, int32_t d) {
      events.push_back(L"trigger:" + std::to_wstring(e) + L"," + std::to_wstring(m) + L"," + std::to_wstring(d));
    };
    c.pfnSendTray = [this](uint32_t n) { events.push_back(L"tray:" + std::to_wstring(n)); };
    c.pfnSetListener = [this](bool b) { events.push_back(std::wstring(L"listener:") + (b ? L"on" : L"off")); };
    policy_SetContext(std::move(c));
  }
  void TearDown() override {
    // The installed callbacks point into this fixture, so an empty context replaces them before it
    // is destroyed.
    policy_SetContext(PolicyContext());
    PluginTestEnv::TearDown();
  }
  bool Happened(const std::wstring& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  // A match counts only at the start of an entry: "enforced:" counts the notes of all products,
  // "enforced:ProdOn" those of one.
  size_t Count(const std::wstring& prefix) const {
    size_t n = 0;
    for (const auto& x : events) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  // The wide sample appends a line to the report file its policy names at each policy call.
  std::string Report(const std::string& name) { return ReadText(dir / name); }
  void SampleReportsTo(const std::wstring& id, const std::string& name) {
    Policy(id + L"\\Settings", L"ReportFile", W(dir / name));
  }
  // The file is written past the profile functions, so their cache is cleared or a later read
  // could return the text from before.
  void AgentIni(const std::string& text) {
    std::ofstream(dir / "Agent.ini", std::ios::binary | std::ios::trunc) << text;
    qrvmcomn_ProfileCacheClear();
  }

  std::vector<std::wstring> events;
  std::atomic<int64_t> now{1800000000};
  std::atomic<int32_t> interval{7200};
  std::atomic<int64_t> next{0};
};

// Four products cover the choices: the policy says 1, has no key, says 0, or says 1 for a product
// whose library has vanished. Only the first may be called and noted.
TEST_F(PolicyEnforceTest, OnlyProductsWhosePolicySaysSoAreCalled) {
  Register(L"ProdOn", plugin_test::SampleW());
  Register(L"ProdOff", plugin_test::SampleW());
  Register(L"ProdZero", plugin_test::SampleW());
  // A copy is registered because the file gets deleted, and the other products still need the
  // sample library itself.
  const std::string gone = CopyLibrary(plugin_test::SampleW(), "gone.so");
  Register(L"ProdGone", gone);
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  fs::remove(gone);  // found missing at its call: unregistered and taken out of the list
  Policy(L"ProdOn", L"EnforcePolicy", L"1");
  Policy(L"ProdZero", L"EnforcePolicy", L"0");
  Policy(L"ProdGone", L"EnforcePolicy", L"1");
  for (const wchar_t* id : {L"ProdOn", L"ProdOff", L"ProdZero"})
    SampleReportsTo(id, text_WideToUtf8(id) + ".txt");

  // None of these products is the agent's own, so a new policy must give the same result as a
  // timed cycle.
  for (int32_t bNew : {0, 1}) {
    SCOPED_TRACE(bNew);
    events.clear();
    ASSERT_EQ(policy_Enforce(bNew), KST_OK);
    EXPECT_EQ(events.front(), L"deploy");  // the deployment pass comes first, once
    EXPECT_EQ(Count(L"deploy"), 1u);
    EXPECT_TRUE(Happened(L"enforced:ProdOn"));
    EXPECT_EQ(Count(L"enforced:"), 1u);
    EXPECT_EQ(Count(L"intervals"), 0u);  // not the agent's own product: no takeover
  }
  EXPECT_EQ(Count(L"enforced:"), 1u);
  const std::string on = Report("ProdOn.txt");
  // The report file is not cleared between the two cycles, so one call in each makes two lines.
  EXPECT_EQ(std::count(on.begin(), on.end(), '\n'), 2) << on;
  EXPECT_FALSE(fs::exists(dir / "ProdOff.txt"));
  EXPECT_FALSE(fs::exists(dir / "ProdZero.txt"));
  EXPECT_FALSE(Registered(L"ProdGone"));
  const std::vector<std::wstring> ids = ListIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), L"ProdGone"), 0);
  // Starts at a value the call is not expected to leave, so the 1 checked below must come from the
  // record.
  int32_t last = -1;
  ASSERT_TRUE(plugin_WithRecord(L"ProdOn", [&](PluginRecord* r) { last = r->nLastEnforceResult; }));
  EXPECT_EQ(last, 1);
}

// The first case meets both conditions for a takeover, and each of the others lacks exactly one:
// the new policy or the successful call.
TEST_F(PolicyEnforceTest, TheAgentsSettingsAreTakenOverOnlyAfterItsOwnCallSucceededUnderANewPolicy) {
  const struct {
    const char* name;
    std::string library;
    int32_t bNew;
    bool bTakeOver;
  } cases[] = {
      {"new policy, own call succeeds", plugin_test::SampleW(), 1, true},
      {"timed cycle", plugin_test::SampleW(), 0, false},
      {"new policy, own call fails", plugin_test::Fixture("noexports"), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is rebuilt in each case so that the record uses the library just registered for it.
    plugin_FreeList();
    Register(kAgent, c.library);
    ASSERT_EQ(plugin_CreateList(), KST_OK);
    Policy(kAgent, L"EnforcePolicy", L"1");
    Policy(std::wstring(kAgent) + L"\\Events", L"AgPlcyEnableEventTrigger", L"1");
    Policy(std::wstring(kAgent) + L"\\Events", L"AgPlcyMaxEventsPerTrigger", L"25");
    Policy(std::wstring(kAgent) + L"\\Events", L"AgPlcyEventTriggerDelayMins", L"3");
    // The interval of 0 is below the minimum of 1, which makes the clamp visible: it reads 1 after
    // a takeover and stays 0 without one.
    AgentIni("[Agent]\nShowAgentUI=1\n[Network]\nbEnableAgentPing=0\nCheckNetworkMessageInterval=0\n");
    events.clear();
    ASSERT_EQ(policy_Enforce(c.bNew), KST_OK);
    const std::vector<std::wstring> takeover = {L"intervals", L"trigger:1,25,3", L"tray:2", L"listener:off"};
    // Deployment, log and "enforced:" entries are left out, and the rest keeps its order, so the
    // comparison also checks the sequence of the takeover steps.
    std::vector<std::wstring> seen;
    for (const auto& e : events)
      if (e == L"intervals" || e.rfind(L"trigger:", 0) == 0 || e.rfind(L"tray:", 0) == 0 ||
          e.rfind(L"listener:", 0) == 0)
        seen.push_back(e);
    EXPECT_EQ(seen, c.bTakeOver ? takeover : std::vector<std::wstring>{});
    // A failed call leaves no time stamp; the clamp of a policy's 0 happens only in a takeover.
    EXPECT_EQ(Happened(std::wstring(L"enforced:") + kAgent), c.library == plugin_test::SampleW());
    EXPECT_EQ(qrvmcomn_GetProfileInt(L"Network", L"CheckNetworkMessageInterval", -1, W(dir / "Agent.ini").c_str()),
              c.bTakeOver ? POLICY_MIN_INTERVAL : 0);
  }
  // The opposite settings: the icon removed, the listener started.
  plugin_FreeList();
  // The last case left the failing library registered, so the sample goes back in. "EnforcePolicy"
  // is still 1 from the loop.
  Register(kAgent, plugin_test::SampleW());
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  AgentIni("[Agent]\nShowAgentUI=0\n[Network]\nbEnableAgentPing=1\n");
  events.clear();
  ASSERT_EQ(policy_Enforce(1), KST_OK);
  EXPECT_TRUE(Happened(L"tray:3"));
  EXPECT_TRUE(Happened(L"listener:on"));
}

TEST_F(PolicyEnforceTest, TheTimerRunsWhenDueAndMovesOnByItsPeriod) {
  std::tm at{};
  // The time is built as local time, with daylight saving left to the library, so the expected log
  // text holds in any time zone.
  at.tm_year = 2026 - 1900, at.tm_mon = 5, at.tm_mday = 1, at.tm_hour = 10, at.tm_isdst = -1;
  const int64_t ten = static_cast<int64_t>(std::mktime(&at));  // 10:00:00 local
  // One second early must do nothing; the exact second must run the cycle.
  now = ten - 1;
  next = ten;
  EXPECT_EQ(policy_CheckTimer(), 0);
  EXPECT_EQ(Count(L"deploy"), 0u);
  now = ten;
  EXPECT_EQ(policy_CheckTimer(), 1);
  EXPECT_EQ(next.load(), ten + 7200);
  EXPECT_EQ(Count(L"deploy"), 1u);
  // The line names the next due time, not the current one: 10:00:00 plus 7200 seconds is 12:00:00.
  EXPECT_TRUE(Happened(L"40:12:00:00 2026\n")) << (events.empty() ? L"" : events.back());  // message 0x28
  now = ten + 1800;  // a cycle from the tray at 10:30 leaves the timer where it is
  ASSERT_EQ(policy_Enforce(0), KST_OK);
  EXPECT_EQ(next.load(), ten + 7200);
  EXPECT_EQ(policy_CheckTimer(), 0);
}

// Calls the clamp directly, so no plugin or merged policy is involved.
TEST_F(PolicyEnforceTest, IntervalsOutsideWhatTheAgentCanUseAreClamped) {
  // The value 100000 is cut to 86400 for the check-in interval but stays for the refresh interval,
  // which has no upper limit of its own. "abc" counts as 0 and becomes 1.
  const struct { const char* comm; const char* refresh; int32_t wantComm; int32_t wantRefresh; } cases[] = {
      {"120", "3600", 120, 3600}, {"0", "0", 1, 1}, {"-5", "-1", 1, 1},
      {"100000", "100000", 86400, 100000}, {"abc", "59", 1, 59}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comm);
    AgentIni(std::string("[Agent]\nPropsRefreshInterval=") + c.refresh + "\n[Network]\nCheckNetworkMessageInterval=" +
             c.comm + "\n");
    events.clear();
    policy_ClampAgentIntervals();
    const std::wstring ini = W(dir / "Agent.ini");
    EXPECT_EQ(qrvmcomn_GetProfileInt(L"Network", L"CheckNetworkMessageInterval", -1, ini.c_str()), c.wantComm);
    EXPECT_EQ(qrvmcomn_GetProfileInt(L"Agent", L"PropsRefreshInterval", -1, ini.c_str()), c.wantRefresh);
    // One log line is due for each changed value: two for "0" and "0", one for "abc" and "59",
    // none for "120" and "3600".
    EXPECT_EQ(Count(L"log:"), size_t(std::to_string(c.wantComm) != c.comm) + (std::to_string(c.wantRefresh) != c.refresh));
  }
  AgentIni("[Agent]\n");  // missing keys stay missing
  policy_ClampAgentIntervals();
  // The default of -1 can come back only if the clamp wrote no key; a written one would be at
  // least 1.
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"Network", L"CheckNetworkMessageInterval", -1, W(dir / "Agent.ini").c_str()), -1);
}

}  // namespace
