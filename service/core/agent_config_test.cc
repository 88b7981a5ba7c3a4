/*
 * Tests the start-up configuration, the identity check and a few small helpers against a simulated
 * machine. The fixture puts the registry store and the agent's folders in a temporary directory,
 * stops the clock at a fixed second and replaces the system calls with lambdas that read its
 * members. A case changes those members, the ini file or the registry, runs `agent_LoadConfig`,
 * `agent_LoadIntervals` or `agent_CheckIdentity`, and then looks at the globals and stored values.
 * Because those globals belong to the process, `SetUp` resets the ones the cases depend on and
 * `TearDown` takes the replacements out again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "service/comm/asspipe_context.h"
#include "service/core/agent_comm.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_paths.h"
#include "common/random.h"
#include "service/core/agent_system.h"
#include "service/core/agent_test_util.h"
#include "service/core/agentlog.h"

namespace {

class AgentConfigTest : public AgentTempDir {
 protected:
  // The clock source holds a pointer to this member, so `TearDown` must detach it before the
  // fixture is destroyed.
  std::atomic<int64_t> now_{0};  // the clock while a case runs
  void SetUp() override {
    AgentTempDir::SetUp();
    reg_SetStorePath(root_ + "/registry.db");
    agent_SetProgramDirForTest(agentDir_);
    agent_WireComm();
    // An empty path makes `agent_GetIniInt` build the layout again, now for this case's folder.
    // Otherwise it would go on reading the previous case's Agent.ini.
    g_szAgentIniPath.clear();
    g_nCommInterval = 0;
    g_bIntervalChanged = 0;
    g_bNewAgent = 0;
    g_szAgentGUID.clear();
    agent_ResetSystem();
    now_ = 1800000000;
    pclock_SetNowSourceForTest(&now_);
    // Drops ini contents cached by an earlier case.
    qrvmcomn_ProfileCacheClear();
    nGuids_ = 0;
    // New GUIDs are numbered, so a test sees how many were made.
    agent_System().createGuid = [this](std::wstring* out) {
      // A refused GUID is not counted, so `nGuids_` holds only those really handed out. The first
      // is {A0000001-0000-0000-0000-000000000000}.
      if (bFailGuid_) return false;
      wchar_t buf[64];
      swprintf(buf, 64, L"{%08X-0000-0000-0000-000000000000}", 0xA0000000u + ++nGuids_);
      *out = buf;
      return true;
    };
    agent_System().getComputerName = [this](std::wstring* out) {
      *out = computer_;
      return KST_OK;
    };
    agent_System().getNetAddrList = [this](std::wstring* out) {
      if (bNoAddresses_) return KST_E_FAIL;
      *out = addresses_;
      return KST_OK;
    };
    agent_System().getPlatformName = [](std::wstring* out) {
      *out = L"Linux";
      return KST_OK;
    };
    agent_System().getOsVersion = [](AgentOsVersion* out) {
      out->nMajor = 6;
      out->nMinor = 1;
      // The trailing letter checks that only the number 3 reaches the platform text.
      out->szServicePack = L"Service Pack 3a";
      return KST_OK;
    };
  }
  // The system lambdas capture `this`, so `agent_ResetSystem` has to remove them while the fixture
  // still exists.
  void TearDown() override {
    kst_SetRandForTest(nullptr, nullptr);
    pclock_SetNowSourceForTest(nullptr);
    agent_ResetSystem();
    agent_SetProgramDirForTest("");
    comm_SetContext(CommContext());
    reg_SetStorePath("");
    AgentTempDir::TearDown();
  }

  // The two markers keep a missing key, a missing value and an empty value apart in a failed
  // comparison.
  std::wstring RegValue(const wchar_t* name) {
    RegKey key;
    std::wstring v;
    if (reg_OpenKey(REG_HKLM, AGENT_REG_KEY, &key) != KST_OK) return L"<no key>";
    if (reg_GetString(&key, name, &v) != KST_OK) return L"<none>";
    return v;
  }
  // A failed `ASSERT_EQ` leaves only this helper; the calling test is marked as failed but runs
  // on.
  void SetRegValue(const wchar_t* name, const std::wstring& v) {
    RegKey key;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, AGENT_REG_KEY, &key), KST_OK);
    ASSERT_EQ(reg_SetString(&key, name, v), KST_OK);
  }

  uint32_t nGuids_ = 0;
  bool bFailGuid_ = false;
  bool bNoAddresses_ = false;
  std::wstring computer_ = L"host1";
  std::wstring addresses_ = L"00-11-22-33-44-55";
};

// Covers trailing text, a sign, leading blanks and text without digits. 2147483648 is one above
// the largest `int32_t` and is held at 2147483647 instead of wrapping to a negative number.
TEST_F(AgentConfigTest, GetIniIntReadsTextTheRuntimeLibraryWay) {
  WriteAgentIni("[Net]\nA=12abc\nB=-5\nC=NULL\nD=  7\nE=abc\nF=2147483648\n");
  struct Case {
    const wchar_t* key;
    int32_t value;
  } cases[] = {{L"A", 12}, {L"B", -5}, {L"C", 0}, {L"D", 7},
               {L"E", 0},  {L"F", 2147483647}, {L"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(agent_GetIniInt(L"Net", c.key), c.value) << c.key;
  EXPECT_EQ(agent_GetIniInt(L"NoSection", L"A"), 0);
}

TEST_F(AgentConfigTest, LoadIntervalsDefaultsThePolicyPeriodAndFlagsAChangedInterval) {
  struct Case {
    const char* refresh;
    int32_t policy;
  } cases[] = {{"0", 7200}, {"-3", 7200}, {"text", 7200}, {"900", 900}, {nullptr, 7200}};
  for (const auto& c : cases) {
    std::string ini = "[Network]\nCheckNetworkMessageInterval=300\n";
    // A null `refresh` leaves out the whole [Agent] section, which tests the missing key as
    // opposed to a bad value.
    if (c.refresh) ini += std::string("[Agent]\nPropsRefreshInterval=") + c.refresh + "\n";
    WriteAgentIni(ini);
    // The same path is rewritten in each round, so the cached contents of the round before must
    // go.
    qrvmcomn_ProfileCacheClear();
    agent_LoadIntervals();
    EXPECT_EQ(g_nPolicyInterval.load(), c.policy) << (c.refresh ? c.refresh : "missing");
    EXPECT_EQ(g_tNextPolicy.load(), 1800000000 + c.policy);
    EXPECT_EQ(g_tNextComm.load(), 1800000000 + 300);
  }
  // The first load moved the interval from 0 to 300 and raised the flag. It is cleared by hand,
  // since `agent_LoadIntervals` does not lower it.
  g_bIntervalChanged = 0;
  agent_LoadIntervals();
  EXPECT_EQ(g_bIntervalChanged.load(), 0);  // same value: no change
  WriteAgentIni("[Network]\nCheckNetworkMessageInterval=60\n");
  agent_LoadIntervals();
  EXPECT_EQ(g_bIntervalChanged.load(), 1);
  EXPECT_EQ(g_nCommInterval.load(), 60);
}

// Runs the load three ways: as a new installation, again with the GUID now stored, and with inputs
// that must stop it. The second run depends on the registry and folders left by the first.
TEST_F(AgentConfigTest, LoadConfigBuildsTheLayoutAndFailsWithoutASoftwareId) {
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  agenttest_WriteFile(agentDir_ + "/unused", "");
  ASSERT_EQ(agent_LoadConfig(), KST_OK);
  for (const char* d : {"AgUnpack", "AgArchv", "AgentDB/Task", "AgentDB/Policy", "AgentDB/Data"})
    EXPECT_TRUE(std::filesystem::is_directory(agentDir_ + "/" + d)) << d;
  EXPECT_EQ(text_WideToUtf8(g_szPolicyIniPath), agentDir_ + "/AgentDB/Policy/Policy.ini");
  EXPECT_EQ(text_WideToUtf8(g_szHistoryLogPath), agentDir_ + "/history.log");
  EXPECT_EQ(g_szPlatform, L"Linux:6:1:3");
  EXPECT_EQ(g_szComputerName, L"host1");
  EXPECT_EQ(AgentSoftwareID, L"KSTAGENT1000");
  // One GUID was made, and the registry and the global must agree on it.
  EXPECT_EQ(nGuids_, 1u);
  EXPECT_EQ(RegValue(L"AgentGUID"), g_szAgentGUID);
  EXPECT_EQ(g_bNewAgent.load(), 1);

  // A stored GUID is kept; the event trigger values come from the agent's policy section.
  g_bNewAgent = 0;
  agenttest_WriteFile(agentDir_ + "/AgentDB/Policy/Policy.ini",
                      "[KSTAGENT1000\\Events]\nAgPlcyEnableEventTrigger=1\nAgPlcyMaxEventsPerTrigger=25\n");
  ASSERT_EQ(agent_LoadConfig(), KST_OK);
  EXPECT_EQ(nGuids_, 1u);
  EXPECT_EQ(g_bNewAgent.load(), 0);
  EXPECT_EQ(g_bEventTriggerEnabled.load(), 1);
  EXPECT_EQ(g_nMaxEventsPerTrigger.load(), 25);
  EXPECT_EQ(g_nEventTriggerDelayMins.load(), 0);

  // An empty SoftwareID and a missing one are the same to `LoadSteps`, and both fail.
  for (const char* ini : {"[Agent]\nSoftwareID=\n", "[Network]\nCheckNetworkMessageInterval=5\n"}) {
    WriteAgentIni(ini);
    EXPECT_EQ(agent_LoadConfig(), KST_E_FAIL) << ini;
  }
  WriteAgentIni("[Agent]\nSoftwareID=X\n");
  // The SoftwareID is valid again here, so only the computer name can cause the failure.
  agent_System().getComputerName = [](std::wstring*) { return KST_E_FAIL; };
  EXPECT_EQ(agent_LoadConfig(), KST_E_FAIL);
}

// Expects a new GUID when the computer name differs from the stored one or when no stored address
// is among the current ones. One surviving address is enough to keep it. Current addresses not yet
// listed are appended, old ones stay, and the stored list ends with ";".
TEST_F(AgentConfigTest, IdentityCases) {
  struct Case {
    const char* name;
    const wchar_t* storedMacs;   // null: nothing stored
    const wchar_t* storedName;
    const wchar_t* current;      // null: the address list is unavailable
    const wchar_t* computer;
    bool bNewGuid;
    const wchar_t* macsAfter;
  } cases[] = {
      {"first start", nullptr, nullptr, L"AA;BB", L"host1", true, L"AA;BB;"},
      {"unchanged", L"AA;BB;", L"host1", L"AA;BB", L"host1", false, L"AA;BB;"},
      {"one card replaced", L"AA;BB;", L"host1", L"AA;CC", L"host1", false, L"AA;BB;CC;"},
      {"both cards replaced", L"AA;BB;", L"host1", L"DD;EE", L"host1", true, L"AA;BB;DD;EE;"},
      {"renamed", L"AA;BB;", L"host1", L"AA;BB", L"host2", true, L"AA;BB;"},
      {"no address list", L"AA;", L"host1", nullptr, L"host1", true, L"AA;"},
      {"list without final ;", L"AA", L"host1", L"CC", L"host1", true, L"AA;CC;"},
  };
  for (const auto& c : cases) {
    kst_ignore(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), "each case starts without the key, which may be missing");
    if (c.storedMacs) SetRegValue(L"AgentMACAddress", c.storedMacs);
    if (c.storedName) SetRegValue(L"AgentComputerName", c.storedName);
    SetRegValue(L"AgentGUID", L"{12345678-0000-0000-0000-000000000000}");
    // The global and the registry start out equal, so the comparison after the check shows whether
    // both were changed together or both left alone.
    g_szAgentGUID = L"{12345678-0000-0000-0000-000000000000}";
    g_bNewAgent = 0;
    bNoAddresses_ = c.current == nullptr;
    addresses_ = c.current ? c.current : L"";
    computer_ = c.computer;
    // The counter runs on through all cases, so only the difference belongs to this one.
    uint32_t before = nGuids_;
    ASSERT_EQ(agent_CheckIdentity(), KST_OK) << c.name;
    EXPECT_EQ(nGuids_ - before, c.bNewGuid ? 1u : 0u) << c.name;
    EXPECT_EQ(g_bNewAgent.load(), c.bNewGuid ? 1 : 0) << c.name;
    EXPECT_EQ(RegValue(L"AgentGUID"), g_szAgentGUID) << c.name;
    EXPECT_EQ(RegValue(L"AgentMACAddress"), c.macsAfter) << c.name;
    // The stored name changes only along with the GUID; otherwise it must stay as it was.
    EXPECT_EQ(RegValue(L"AgentComputerName"),
              c.bNewGuid ? std::wstring(c.computer) : std::wstring(c.storedName ? c.storedName : L""))
        << c.name;
  }
}

// Addresses of 17 characters ("AA-BB-CC-DD-EE-07"): 14 of them with their ";" fill 252 of the
// 259 characters the list may hold.
std::wstring Addr(int i) {
  wchar_t buf[32];
  swprintf(buf, 32, L"AA-BB-CC-DD-EE-%02d", i);
  return buf;
}
// Both ends are included, and each entry takes 18 characters with its ";".
std::wstring Addrs(int from, int to) {
  std::wstring s;
  for (int i = from; i <= to; ++i) s += Addr(i) + L";";
  return s;
}

// Each expected list is the merged one cut to 14 entries. Fifteen entries need 270 characters, so
// one goes. The 20 of the overgrown list need 360, which is 101 too many, so six go and 7 to 20
// remain. In the last case entry 1 is the oldest but still current, so entry 2 is dropped in its
// place.
TEST_F(AgentConfigTest, TheAddressListStaysWithinItsRoomAndKeepsTheGuid) {
  struct Case {
    const char* name;
    std::wstring stored, current, after;
  } cases[] = {
      {"a full list takes a new address, the oldest goes", Addrs(1, 14), Addr(14) + L";" + Addr(15),
       Addrs(2, 15)},
      {"a list an older run let grow is still read", Addrs(1, 20), Addr(19),
       Addrs(7, 20)},
      {"a current address is kept though it is the oldest", Addrs(1, 14), Addr(1) + L";" + Addr(15),
       Addr(1) + L";" + Addrs(3, 15)},
  };
  for (const auto& c : cases) {
    kst_ignore(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), "each case starts without the key, which may be missing");
    SetRegValue(L"AgentMACAddress", c.stored);
    SetRegValue(L"AgentComputerName", L"host1");
    SetRegValue(L"AgentGUID", L"{12345678-0000-0000-0000-000000000000}");
    g_szAgentGUID = L"{12345678-0000-0000-0000-000000000000}";
    addresses_ = c.current;
    uint32_t before = nGuids_;
    ASSERT_EQ(agent_CheckIdentity(), KST_OK) << c.name;
    EXPECT_EQ(nGuids_, before) << c.name;
    EXPECT_EQ(RegValue(L"AgentMACAddress"), c.after) << c.name;
  }
  // Interfaces that come and go beside one that stays: never a new GUID, never past the room.
  kst_ignore(reg_DeleteTree(REG_HKLM, L"SOFTWARE"), "starts without the key, which may be missing");
  SetRegValue(L"AgentMACAddress", Addr(0) + L";");
  SetRegValue(L"AgentComputerName", L"host1");
  uint32_t before = nGuids_;
  // Uncut, the list would reach 41 entries, or 738 characters. `Addr(0)` is the one address
  // present in each round, so losing it to the cut would show up as a new GUID.
  for (int i = 1; i <= 40; ++i) {
    addresses_ = Addr(0) + L";" + Addr(i);
    ASSERT_EQ(agent_CheckIdentity(), KST_OK) << i;
    std::wstring stored = RegValue(L"AgentMACAddress");
    EXPECT_LE(stored.size(), AGENT_MAC_LIST_CHARS) << i;
  }
  EXPECT_EQ(nGuids_, before);
}

// Checks the branch of `LoadOrMakeGuid` that tells an unreadable store from a missing value: it
// must fail without new keys, a new GUID or the new-agent flag.
TEST_F(AgentConfigTest, AStoreThatCannotBeReadStopsStartUpAndChangesNothing) {
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  const std::string store = root_ + "/registry.db";
  // The message texts come from these resources, and the search in the error log at the end needs
  // the real text.
  ASSERT_EQ(agent_LoadResources(std::filesystem::path(KST_TEST_AGENTRES).parent_path().string()), KST_OK);
  end_log_info();  // the error log goes to this test's folder
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"not a store", [&] { agenttest_WriteFile(store, std::string(4096, 'x')); }},
      {"the GUID is not text", [&] {
         RegKey key;
         ASSERT_EQ(reg_CreateKey(REG_HKLM, AGENT_REG_KEY, &key), KST_OK);
         ASSERT_EQ(reg_SetBinary(&key, L"AgentGUID", "\x01\x02"), KST_OK);
       }},
  };
  for (const auto& c : cases) {
    // The store path is switched away before the file is removed and set again afterwards, so the
    // second case does not start on the damaged store of the first.
    reg_SetStorePath("");
    std::filesystem::remove(store);
    reg_SetStorePath(store);
    c.damage();
    std::string before = agenttest_ReadFile(store);
    // Stands in for the key file of an installed agent; its contents must survive the failed
    // start.
    agenttest_WriteFile(agentDir_ + "/agseckey.bin", "the agent's own key");
    EXPECT_EQ(agent_LoadConfig(), KST_E_FAIL) << c.name;
    EXPECT_EQ(agenttest_ReadFile(agentDir_ + "/agseckey.bin"), "the agent's own key") << c.name;
    EXPECT_EQ(nGuids_, 0u) << c.name;
    EXPECT_EQ(g_bNewAgent.load(), 0) << c.name;
    if (std::string(c.name) == "not a store") { EXPECT_EQ(agenttest_ReadFile(store), before); }
  }
  std::string errors = agenttest_ReadFile(root_ + "/logs/error.log");
  EXPECT_NE(errors.find("The registry store " + store + " cannot be read"), std::string::npos)
      << errors;
  agent_FreeResources();
}

// Each path that stays breaks one rule of `IsStaleTemp`: no suffix at all, an extension that is
// not in its list, or a suffix of three letters instead of six.
TEST_F(AgentConfigTest, StartUpRemovesTheTemporaryFilesAKillLeftBehind) {
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  // The policy folder has to exist beforehand, because the clean-up runs before `LoadSteps`
  // creates the folders.
  std::filesystem::create_directories(agentDir_ + "/AgentDB/Policy");
  struct Case {
    std::string path;
    bool bStays;
  } cases[] = {{agentDir_ + "/Props.ini.Ab12Cd", false},
               {agentDir_ + "/FullProps.ini.x9Y8z7", false},
               {agentDir_ + "/AgentDB/Policy/Policy.ini.QWErty", false},
               {agentDir_ + "/Props.ini", true},
               {agentDir_ + "/notes.txt.Ab12Cd", true},
               {agentDir_ + "/Props.ini.old", true}};
  for (const auto& c : cases) agenttest_WriteFile(c.path, "x");
  ASSERT_EQ(agent_LoadConfig(), KST_OK);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), c.bStays) << c.path;
}

// The load makes the first GUID because none is stored. The identity check then finds no stored
// name or addresses and makes the second, which is the one that must remain in the registry.
TEST_F(AgentConfigTest, FirstStartMakesTwoGuids) {
  WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n");
  ASSERT_EQ(agent_LoadConfig(), KST_OK);
  std::wstring first = g_szAgentGUID;
  ASSERT_EQ(agent_CheckIdentity(), KST_OK);
  EXPECT_EQ(nGuids_, 2u);
  EXPECT_NE(g_szAgentGUID, first);
  EXPECT_EQ(RegValue(L"AgentGUID"), g_szAgentGUID);
  EXPECT_EQ(g_bNewAgent.load(), 1);
}

// Both the name and the address differ, so a new GUID is due but cannot be made. The address list
// is still extended, while the old name stays stored, so the next check sees the difference again.
TEST_F(AgentConfigTest, AFailedGuidChangeFailsTheCheckEvenWhenTheAddressesAreWritten) {
  SetRegValue(L"AgentMACAddress", L"AA;");
  SetRegValue(L"AgentComputerName", L"old");
  bFailGuid_ = true;
  addresses_ = L"BB";
  EXPECT_EQ(agent_CheckIdentity(), KST_E_FAIL);
  EXPECT_EQ(RegValue(L"AgentMACAddress"), L"AA;BB;");
  EXPECT_EQ(RegValue(L"AgentComputerName"), L"old");
}

// The two ends of the generator's range, which make the random delay predictable.
int MaxRand() { return KST_RAND_MAX; }
int MinRand() { return 0; }

// The window runs from 0 to the communication interval, but no further than 600 seconds, with both
// ends possible. The highest random value gives 600 for an interval of 3600 and 120 for 120; an
// interval of 0 or less gives no delay.
TEST_F(AgentConfigTest, FirstContactDelayStaysWithinTheWindow) {
  SetRegValue(L"AgentMACAddress", L"00-11-22-33-44-55;");
  SetRegValue(L"AgentComputerName", L"host1");
  g_szAgentGUID = L"{12345678-0000-0000-0000-000000000000}";
  struct Case {
    int32_t interval;
    int (*rnd)();
    int64_t delay;
  } cases[] = {{3600, MaxRand, 600}, {3600, MinRand, 0}, {120, MaxRand, 120},
               {0, MaxRand, 0},      {-50, MaxRand, 0},  {600, MaxRand, 600}};
  for (const auto& c : cases) {
    g_nCommInterval = c.interval;
    g_bIntervalChanged = 0;
    kst_SetRandForTest(c.rnd, nullptr);
    ASSERT_EQ(agent_CheckIdentity(), KST_OK);
    EXPECT_EQ(g_tNextComm.load() - 1800000000, c.delay) << c.interval;
    EXPECT_EQ(g_bIntervalChanged.load(), 1);
  }
  // With the real generator every delay lies in the window.
  kst_SetRandForTest(nullptr, nullptr);
  g_nCommInterval = 3600;
  for (int i = 0; i < 20; ++i) {
    // The clock moves seven seconds per round, so each delay is measured from that round's own
    // time.
    now_ = 1800000000 + i * 7;
    ASSERT_EQ(agent_CheckIdentity(), KST_OK);
    int64_t d = g_tNextComm.load() - (1800000000 + i * 7);
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 600);
  }
}

// The generator must give the same numbers for the same seed, and seeding again must restart the
// sequence. The seed cases cover a full group, a short one, a brace without digits and a text
// without a brace.
TEST(AgentRandom, RuntimeLibrarySequenceAndGuidSeed) {
  kst_Srand(1);
  EXPECT_EQ(kst_Rand(), 41);
  EXPECT_EQ(kst_Rand(), 18467);
  EXPECT_EQ(kst_Rand(), 6334);
  kst_Srand(1);
  EXPECT_EQ(kst_Rand(), 41);
  EXPECT_EQ(agent_GuidSeed(L"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"), 0x3F2504E0u);
  EXPECT_EQ(agent_GuidSeed(L"{ab-"), 0xABu);
  EXPECT_EQ(agent_GuidSeed(L"{-x"), 0u);
  EXPECT_EQ(agent_GuidSeed(L"3F25"), 0u);
  EXPECT_EQ(agent_ServicePackNumber(L"Service Pack 12b"), 12);
  EXPECT_EQ(agent_ServicePackNumber(L""), 0);
}

// None of the threads gives the flag back, so exactly one of the eight calls may return true
// however they interleave.
TEST(AgentBusy, OnlyOneCallerSetsTheFlag) {
  g_bBusy = 0;
  std::vector<std::thread> ts;
  std::atomic<int> winners{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { winners += agent_TryBeginBusy() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(g_bBusy.load(), 1);
  // The flag is global, so it is released for whatever runs next in this process.
  g_bBusy = 0;
}

}  // namespace
