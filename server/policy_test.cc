// The server's policy parts: edits, versions, the lay-over for one agent, what a PropsResponse
// carries.
#include "server/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/ini.h"

namespace {

namespace fs = std::filesystem;
const std::string kGuid = "{11111111-2222-3333-4444-555555555555}";

// Gives each test a server folder of its own under a random name, so version numbers start at 1.
// DIR/repository/Policy is left for the first edit to create.
class SrvPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("kst-srv-policy-" + std::to_string(std::random_device{}()))).string();
    fs::create_directories(dir_ + "/repository");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  static SrvIni Read(const std::string& p) {
    // Binary mode hands the line ends to the parser as stored. A file that cannot be opened reads
    // as empty text, so its values compare as "".
    std::ifstream f(p, std::ios::binary);
    return srv_ParseIni(std::string(std::istreambuf_iterator<char>(f), {}));
  }
  std::string dir_;
};

TEST_F(SrvPolicyTest, EditsMakeNewVersionsAndSwitchTheProductOn) {
  uint64_t v1 = 0, v2 = 0, v3 = 0;
  ASSERT_EQ(srv_PolicySet(dir_, "", "ProdA", "Settings", "Message", "hi there", &v1), KST_OK);
  ASSERT_EQ(srv_PolicySet(dir_, kGuid, "ProdA", "Settings", "Message", "mine", &v2), KST_OK);
  ASSERT_EQ(srv_PolicySet(dir_, "", "ProdB", ".", "EnforcePolicy", "0", &v3), KST_OK);
  // The second edit goes to another part than the first, so rising numbers here show that the
  // parts share one counter.
  EXPECT_LT(v1, v2);
  EXPECT_LT(v2, v3);
  SrvIni all = Read(dir_ + "/repository/Policy/plcy0000.ini");
  EXPECT_EQ(all.Value("Policy", "PolicyID"), SRV_POLICY_ALL_ID);
  // The ProdB edit rewrote the whole common part, so the part carries that edit's version while
  // ProdA's values stay.
  EXPECT_EQ(all.Value("Policy", "Version"), std::to_string(v3));
  EXPECT_EQ(all.Value("ProdA", "EnforcePolicy"), "1");  // a product's first value switches it on
  EXPECT_EQ(all.Value("ProdA\\Settings", "Message"), "hi there");
  EXPECT_EQ(all.Value("ProdB", "EnforcePolicy"), "0");  // unless the value is that switch
  EXPECT_EQ(Read(dir_ + "/repository/Policy/PPath.ini").Value("Policy", "Path"), "All:0");

  const std::string shown = srv_PolicyShow(dir_, kGuid);
  EXPECT_NE(shown.find("Message=mine"), std::string::npos) << shown;  // the agent's own part wins
  // The agent's own part stands at v2; the header shows v3 because the larger version of the two
  // parts is taken.
  EXPECT_NE(shown.find("; policy version " + std::to_string(v3)), std::string::npos) << shown;
  EXPECT_NE(srv_PolicyShow(dir_, "").find("Message=hi there"), std::string::npos);

  uint64_t v4 = 0;
  EXPECT_EQ(srv_PolicyUnset(dir_, "", "ProdA", "Settings", "Nope", &v4), KST_E_NOT_FOUND);
  ASSERT_EQ(srv_PolicyUnset(dir_, "", "ProdA", "Settings", "Message", &v4), KST_OK);
  EXPECT_EQ(Read(dir_ + "/repository/Policy/plcy0000.ini").Value("ProdA\\Settings", "Message"), "");
  // This agent has no part file, which gives the same status as a missing value in an existing
  // part.
  EXPECT_EQ(srv_PolicyUnset(dir_, "{99999999-2222-3333-4444-555555555555}", "ProdA", "S", "K", &v4), KST_E_NOT_FOUND);
}

TEST_F(SrvPolicyTest, APropsResponseCarriesBothPartsAndOneListNamingThem) {
  std::vector<std::pair<std::string, std::string>> files;
  ASSERT_EQ(srv_PolicyFilesFor(dir_, kGuid, &files), KST_OK);
  EXPECT_TRUE(files.empty());  // no policy ever written: the package carries none
  uint64_t v = 0;
  ASSERT_EQ(srv_PolicySet(dir_, "", "ProdA", "S", "K", "1", &v), KST_OK);
  ASSERT_EQ(srv_PolicySet(dir_, kGuid, "ProdA", "S", "K", "2", &v), KST_OK);
  ASSERT_EQ(srv_PolicyFilesFor(dir_, kGuid, &files), KST_OK);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, "Policy/plcy0000.ini");
  EXPECT_EQ(files[1].first, "Policy/plcy0001.ini");
  EXPECT_EQ(files[2].first, "Policy/PPath.ini");
  SrvIni list = Read(files[2].second);
  EXPECT_EQ(list.Value("Policy", "Path"), "All:0;Agent:0");
  // After the second edit v is 2, the agent part's version, which exceeds the common part's 1.
  EXPECT_EQ(list.Value("Policy", "PolicyVersion"), std::to_string(v));
  // Another agent gets the common part alone.
  ASSERT_EQ(srv_PolicyFilesFor(dir_, "{99999999-2222-3333-4444-555555555555}", &files), KST_OK);
  // The common part and the list: the agent-specific file is left out, and the list must not name
  // it.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Read(files[1].second).Value("Policy", "Path"), "All:0");
}

TEST_F(SrvPolicyTest, NamesThatWouldBreakTheFormatsAreRefused) {
  // Each row breaks one rule and is otherwise valid, so a row that gets through points at its
  // check. The row with "a\nb" is the one that depends on srv_PolicyValueOk; the others fail in
  // srv_PolicyNameOk.
  const struct { const char* id; const char* section; const char* key; const char* value; } bad[] = {
      {"", "S", "K", "v"},       {"A\\B", "S", "K", "v"}, {"A B", "S", "K", "v"},  {"A:1", "S", "K", "v"},
      {"A", "S]", "K", "v"},     {"A", "", "K", "v"},     {"A", "S", "K=1", "v"},  {"A", "S", ";K", "v"},
      {"A", "S", "K", "a\nb"},   {"A", "S\r", "K", "v"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.id) + "|" + c.section + "|" + c.key);
    uint64_t v = 0;
    EXPECT_EQ(srv_PolicySet(dir_, "", c.id, c.section, c.key, c.value, &v), KST_E_INVALID_ARG);
  }
  // Refusal comes before the part is read or written, so not even an empty part file may appear.
  EXPECT_FALSE(fs::exists(dir_ + "/repository/Policy/plcy0000.ini"));
}

}  // namespace
