// policy_ReportVersion: "0" unless every listed part is stored at the policy version or below.
#include "service/policy/policy_version.h"

#include "service/props/props_test_util.h"

namespace props_test {
namespace {

// The fixture adds only the policy folder to the props fixture. The test fills that folder row by
// row and reads the reported version back from both property files.
class PolicyVersionTest : public PropsFixture {
 protected:
  fs::path PolicyDir() const { return root / "AgentDB" / "Policy"; }
};

TEST_F(PolicyVersionTest, ReportsThePolicyVersionOnlyWhenEveryPartIsHeld) {
  using Parts = std::vector<std::tuple<std::string, std::string, int>>;  // file, ID, version
  // In the row with B at 6, that part is above the policy version 5, so the whole report falls to
  // "0"; with B at 4 it stays "5".
  const struct { const char* ppath; Parts parts; const wchar_t* expected; } cases[] = {
      {nullptr, {}, L"0"},
      {"[Policy]\nPath=A:0;B:1\nPolicyVersion=5\n", {{"plcy0000.ini", "A", 5}, {"plcy0001.ini", "B", 4}}, L"5"},
      {"[Policy]\nPath=A:0;B:1\nPolicyVersion=5\n", {{"plcy0000.ini", "A", 5}, {"plcy0001.ini", "B", 6}}, L"0"},
      {"[Policy]\nPath=A:0\nB:1\nPolicyVersion=5\n", {{"plcy0000.ini", "A", 1}, {"plcy0001.ini", "B", 1}}, L"5"},
      {"[Policy]\nPath=a:0\nPolicyVersion=5\n", {{"plcy0000.ini", "A", 1}}, L"5"},   // IDs without case
      {"[Policy]\nPath=A:0;C:1\nPolicyVersion=5\n", {{"plcy0000.ini", "A", 1}}, L"0"},  // C not stored
      {"[Policy]\nPath=A:0\nPolicyVersion=5\n", {{"other.ini", "A", 1}}, L"0"},     // not a part file
      {"[Policy]\nPath=\nPolicyVersion=5\n", {}, L"0"},                             // empty path
      {"[Policy]\nPath=A:0\n", {{"plcy0000.ini", "A", 1}}, L"0"},                   // no version
  };
  int n = 0;
  for (const auto& c : cases) {
    // A failure shows the row's index counted from zero, so trace 2 is the row with B at version
    // 6.
    SCOPED_TRACE(n++);
    // Parts of the row before must go: a leftover "plcy0000.ini" holding A would turn the
    // "other.ini" row's "0" into "5".
    fs::remove_all(PolicyDir());
    fs::create_directories(PolicyDir());
    if (c.ppath) Write(PolicyDir() / "PPath.ini", c.ppath);
    for (const auto& [file, id, version] : c.parts)
      Write(PolicyDir() / file, "[Policy]\nPolicyID=" + id + "\nVersion=" + std::to_string(version) + "\n");
    // The marker is planted before each call; otherwise its absence in the last check would prove
    // nothing.
    Write(root / "Props.ini", "[PolicyVersion]\n##Delete##=1\n");
    ASSERT_EQ(policy_ReportVersion(Full(), Inc(), PolicyDir().wstring()), KST_OK);
    EXPECT_EQ(Value(Inc(), L"PolicyVersion", L"Version"), c.expected);
    EXPECT_EQ(Value(Full(), L"PolicyVersion", L"Version"), c.expected);
    EXPECT_EQ(Value(Inc(), L"PolicyVersion", L"##Delete##"), L"<missing>");
  }
}

}  // namespace
}  // namespace props_test
