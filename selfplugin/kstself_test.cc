// kstself.so loaded as the service loads it, called with callbacks of the test's own over a
// temporary registry, Agent.ini and merged policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "common/text.h"
#include "kestrane/plugin.h"
#include "libs/comn/profile.h"
#include "platform/dylib.h"
#include "platform/registry.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
constexpr const wchar_t* kId = L"KSTAGENT1000";
const std::wstring kAgentKey = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
const std::wstring kOwnKey = std::wstring(L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\") + kId;

// What the callbacks saw or give, for the call under way.
std::map<std::wstring, std::wstring> g_props;  // key -> value as text
std::map<std::wstring, std::wstring> g_policy;  // "section/key" -> value

// Stands in for the agent's property callback. The plugin ignores the result of its set calls, so
// a wrong id or section shows up only as an entry missing from g_props. The size argument is not
// looked at, and text must therefore be terminated.
int32_t SetProp(const wchar_t* id, const wchar_t* section, const wchar_t* key, const void* value, int32_t type,
                int32_t) {
  if (std::wstring(id) != kId || std::wstring(section) != L"General") return 0;
  g_props[key] = type == KSPLUGIN_TYPE_INT32 ? std::to_wstring(*static_cast<const int32_t*>(value))
                                             : std::wstring(static_cast<const wchar_t*>(value));
  return 1;
}

// Like the service's callback: a missing value is an empty text; numbers by their digits.
int32_t GetPolicy(const wchar_t*, const wchar_t* section, const wchar_t* key, void* buffer, int32_t type,
                  int32_t* size) {
  auto it = g_policy.find(std::wstring(section) + L"/" + key);
  const std::wstring v = it == g_policy.end() ? L"" : it->second;
  // An absent value is empty text here, which wcstol turns into 0; a missing ClearRetryInstallFlag
  // therefore acts like "0".
  if (type == KSPLUGIN_TYPE_INT32) {
    *static_cast<int32_t*>(buffer) = std::wcstol(v.c_str(), nullptr, 10);
    *size = 4;
    return 1;
  }
  auto* out = static_cast<wchar_t*>(buffer);
  // Copies what fits but reports the full length, so the plugin can tell a cut value. For 300
  // characters and a size of 260, n is 259, the terminator goes to index 259 and *size becomes
  // 301. The incoming size must be at least 1, as the subtraction is unsigned.
  const size_t n = std::min<size_t>(v.size(), size_t(*size) - 1);
  std::wmemcpy(out, v.data(), n);
  out[n] = 0;
  *size = int32_t(v.size() + 1);
  return 1;
}

// The suite shares one temporary root and one registry file, while each test starts with an
// emptied SOFTWARE tree, a new agent directory and cleared callback maps. The tests can therefore
// run in any order.
class KstselfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kst-kstself-" + std::to_string(std::random_device{}())));
    fs::create_directories(*root_);
    // This is the same registry.db that SetUp passes to reg_SetStorePath; keep both paths equal
    // when changing either.
    test_SetEnv("KST_REGISTRY", (*root_ / "registry.db").c_str());
  }
  static void TearDownTestSuite() {
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }
  void SetUp() override {
    reg_SetStorePath((*root_ / "registry.db").string());
    const KstStatus cleared = reg_DeleteTree(REG_HKLM, L"SOFTWARE");
    // A store with no SOFTWARE tree yet, as before the first test, is a valid starting point.
    ASSERT_TRUE(cleared == KST_OK || cleared == KST_E_NOT_FOUND) << cleared;
    // The counter gives every test its own directory, so an Agent.ini left by an earlier test is
    // not picked up.
    dir_ = *root_ / ("agent" + std::to_string(++n_));
    fs::create_directories(dir_ / "AgentDB" / "Policy");
    RegKey agent, own;
    ASSERT_EQ(reg_CreateKey(REG_HKLM, kAgentKey, &agent), KST_OK);
    ASSERT_EQ(reg_SetString(&agent, L"Installed Path", dir_.wstring()), KST_OK);
    ASSERT_EQ(reg_SetString(&agent, L"AgentGUID", L"{11111111-2222-3333-4444-555555555555}"), KST_OK);
    ASSERT_EQ(reg_CreateKey(REG_HKLM, kOwnKey, &own), KST_OK);
    ASSERT_EQ(pdylib_Load(KST_TEST_KSTSELF, &lib_), KST_OK);
    g_props.clear();
    g_policy.clear();
  }
  void TearDown() override { reg_SetStorePath(""); }

  // Fn must be the function pointer type that plugin.h gives for this export, because the cast
  // from void* checks nothing. EXPECT is used since gtest's ASSERT macros need a function
  // returning void.
  template <typename Fn>
  Fn Export(const char* name) {
    void* p = nullptr;
    EXPECT_EQ(pdylib_Symbol(lib_, name, &p), KST_OK) << name;
    return reinterpret_cast<Fn>(p);
  }
  int32_t GetProperties() { return Export<KsGetPropertiesW>(KSPLUGIN_NAME_GET_PROPERTIES_W)(kId, SetProp); }
  int32_t Enforce() { return Export<KsEnforcePolicyW>(KSPLUGIN_NAME_ENFORCE_POLICY_W)(kId, GetPolicy); }
  void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::wstring Ini(const wchar_t* section, const wchar_t* key) {
    wchar_t buf[512];
    // The plugin may have changed the file since the last read, so cached content is dropped
    // first.
    qrvmcomn_ProfileCacheClear();
    // A negative result means the key is absent. Returning a marker keeps that apart from a key
    // with an empty value.
    if (qrvmcomn_GetProfileStringW(section, key, L"", buf, 512, (dir_ / "Agent.ini").wstring().c_str()) < 0)
      return L"<missing>";
    return buf;
  }

  static fs::path* root_;
  static int n_;
  fs::path dir_;
  PDylib lib_;
};
fs::path* KstselfTest::root_ = nullptr;
int KstselfTest::n_ = 0;

TEST_F(KstselfTest, SpeaksTheWideInterfaceAndRunsNoTasks) {
  EXPECT_EQ(Export<KsIsInterfaceUnicode>(KSPLUGIN_NAME_IS_INTERFACE_UNICODE)(), 1);
  EXPECT_EQ(Export<KsIsSoftwareInstalled>(KSPLUGIN_NAME_IS_SOFTWARE_INSTALLED)(), 1);
  // The start value is arbitrary but not zero, so the check below shows that the task call leaves
  // the cookie alone. The null getter works because the plugin does not use its arguments.
  uint32_t cookie = 7;
  EXPECT_EQ(Export<KsEnforceTaskW>(KSPLUGIN_NAME_ENFORCE_TASK_W)(kId, L"t", nullptr, &cookie), 1);
  EXPECT_EQ(cookie, 7u);
  void* p = nullptr;
  // The 8-bit calls and the task monitoring calls must be absent, and so must the names of two
  // helper functions the plugin uses internally.
  for (const char* absent : {KSPLUGIN_NAME_GET_PROPERTIES, KSPLUGIN_NAME_ENFORCE_POLICY, KSPLUGIN_NAME_GET_TASK_STATUS,
                             KSPLUGIN_NAME_STOP_TASK, KSPLUGIN_NAME_FREE_COOKIE, "qrvmcomn_GetProfileStringW",
                             "reg_OpenKey"})
    EXPECT_NE(pdylib_Symbol(lib_, absent, &p), KST_OK) << absent;
}

TEST_F(KstselfTest, ReportsSettingsWithIntervalsInMinutes) {
  // Leading digits count as seconds and the division rounds down: 7200 gives 120, 59 gives 0, and
  // "125s" stops at the "s" and gives 2. "x12" and "-60" start with a character that is no digit,
  // so both give 0.
  const struct { const char* refresh; const char* comm; const wchar_t* refreshMin; const wchar_t* commMin; } cases[] = {
      {"7200", "3600", L"120", L"60"}, {"59", "60", L"0", L"1"}, {"", "x12", L"0", L"0"}, {"125s", "-60", L"2", L"0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh);
    WriteFile(dir_ / "Agent.ini", std::string("[Agent]\nShowAgentUI=1\nRebootTimeOut=30\nPropsRefreshInterval=") +
                                      c.refresh + "\n[Network]\nCheckNetworkMessageInterval=" + c.comm + "\n");
    // Without this, a property the plugin failed to set would still show the value of the previous
    // case.
    g_props.clear();
    ASSERT_EQ(GetProperties(), 1);
    EXPECT_EQ(g_props[L"PropsRefreshInterval"], c.refreshMin);
    EXPECT_EQ(g_props[L"CheckNetworkMessageInterval"], c.commMin);
  }
  EXPECT_EQ(g_props[L"szInstallDir"], dir_.wstring());
  EXPECT_EQ(g_props[L"AgentGUID"], L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(g_props[L"szProductVer"], L"1.0.0");  // no "Version" in its entry
  EXPECT_EQ(g_props[L"ShowAgentUI"], L"1");
  EXPECT_EQ(g_props[L"ShowRebootUI"], L"");
  EXPECT_EQ(g_props[L"RebootTimeOut"], L"30");
  // The install directory, the GUID, the version, three settings passed on as text and two
  // intervals make eight; an additional property would fail here.
  EXPECT_EQ(g_props.size(), 8u);

  RegKey own;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, kOwnKey, &own), KST_OK);
  ASSERT_EQ(reg_SetString(&own, L"Version", L"2.0.1"), KST_OK);
  ASSERT_EQ(GetProperties(), 1);
  EXPECT_EQ(g_props[L"szProductVer"], L"2.0.1");
  // Without its own entry, or without the agent's GUID, the call fails.
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, kOwnKey), KST_OK);
  // The agent's key is still complete, so the failure comes from opening the plugin's own entry.
  EXPECT_EQ(GetProperties(), 0);
  RegKey agent;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, kAgentKey, &agent), KST_OK);
  ASSERT_EQ(reg_DeleteValue(&agent, L"AgentGUID"), KST_OK);
  // The own entry is still gone, but the plugin reads the GUID before it opens that entry, so this
  // call already ends at the GUID.
  EXPECT_EQ(GetProperties(), 0);
}

TEST_F(KstselfTest, WritesThePolicyValuesIntoAgentIniAndLeavesMissingOnesAlone) {
  WriteFile(dir_ / "Agent.ini", "[Agent]\nSoftwareID=KSTAGENT1000\nShowAgentUI=1\nRebootTimeOut=30\n"
                                "[Network]\nCheckNetworkMessageInterval=3600\nbEnableAgentPing=0\n");
  // ShowRebootUI and RebootTimeOut are left out on purpose: the first is also absent from
  // Agent.ini and the second is present there, which covers both outcomes of a missing policy
  // value.
  g_policy = {{L"General/PropsRefreshInterval", L"1800"}, {L"General/ShowAgentUI", L"0"},
              {L"Network/CheckNetworkMessageInterval", L"120"}, {L"Network/bEnableAgentPing", L"1"},
              {L"Network/NetworkServerTimeout", std::wstring(300, L'9')}};  // too long: not written cut
  ASSERT_EQ(Enforce(), 1);
  EXPECT_EQ(Ini(L"Agent", L"PropsRefreshInterval"), L"1800");
  EXPECT_EQ(Ini(L"Agent", L"ShowAgentUI"), L"0");
  EXPECT_EQ(Ini(L"Agent", L"RebootTimeOut"), L"30");  // not in the policy: unchanged
  EXPECT_EQ(Ini(L"Agent", L"ShowRebootUI"), L"<missing>");
  // SoftwareID is not among the keys the plugin applies, so this shows that writing other keys in
  // the section preserves it.
  EXPECT_EQ(Ini(L"Agent", L"SoftwareID"), L"KSTAGENT1000");
  EXPECT_EQ(Ini(L"Network", L"CheckNetworkMessageInterval"), L"120");
  EXPECT_EQ(Ini(L"Network", L"bEnableAgentPing"), L"1");
  // The callback reports 301 for this value, above the plugin's room of 260, so it is skipped and
  // the key is not created.
  EXPECT_EQ(Ini(L"Network", L"NetworkServerTimeout"), L"<missing>");

  // Without "Installed Path" nothing can be found: the call fails and writes nothing.
  RegKey agent;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, kAgentKey, &agent), KST_OK);
  ASSERT_EQ(reg_DeleteValue(&agent, L"Installed Path"), KST_OK);
  // Differs from the "0" written by the first call, so a write by the failing call would be
  // noticed below.
  g_policy[L"General/ShowAgentUI"] = L"1";
  EXPECT_EQ(Enforce(), 0);
  EXPECT_EQ(Ini(L"Agent", L"ShowAgentUI"), L"0");
}

TEST_F(KstselfTest, ClearRetryInstallFlagMarksEveryListedProductButItsOwn) {
  // The plugin walks ID1, ID2 and so on. ID1 and ID3 are marked, ID2 is skipped because it equals
  // the plugin's id when case is ignored, and the missing ID4 ends the walk before ID5.
  WriteFile(dir_ / "AgentDB" / "Policy" / "Policy.ini",
            "[SoftwareID]\nID1=ProdA\nID2=kstagent1000\nID3=ProdB\nID5=ProdAfterGap\n");
  const struct { const wchar_t* flag; bool bWrites; } cases[] = {{nullptr, false}, {L"0", false}, {L"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : L"absent");
    RegKey agent;
    ASSERT_EQ(reg_OpenKey(REG_HKLM, kAgentKey, &agent), KST_OK);
    // The agent key lives through all three cases, so flags are removed first; otherwise one from
    // an earlier case could pass for a new write.
    for (const wchar_t* v : {L"ProdA", L"ProdB", L"kstagent1000", L"ProdAfterGap"})
      kst_ignore(reg_DeleteValue(&agent, v), "may be absent");
    g_policy.clear();
    if (c.flag) g_policy[L"General/ClearRetryInstallFlag"] = c.flag;
    ASSERT_EQ(Enforce(), 1);
    // Starts away from 0, so a 0 seen later must have come from the registry.
    uint32_t v = 9;
    EXPECT_EQ(reg_GetDword(&agent, L"ProdA", &v) == KST_OK, c.bWrites);
    EXPECT_EQ(reg_GetDword(&agent, L"ProdB", &v) == KST_OK, c.bWrites);
    if (c.bWrites) {
      // Both reads above use v, so this is the value stored for ProdB.
      EXPECT_EQ(v, 0u);
    }
    EXPECT_NE(reg_GetDword(&agent, L"kstagent1000", &v), KST_OK);  // its own: never
    EXPECT_NE(reg_GetDword(&agent, L"ProdAfterGap", &v), KST_OK);  // the list ends at its first gap
  }
}

}  // namespace
