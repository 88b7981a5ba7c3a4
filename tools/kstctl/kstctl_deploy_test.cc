// kstctl deployments: each product's state from the history file, the registry and the policy.
#include "tools/kstctl/kstctl_deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "tools/kstctl/kstctl_cli.h"
#include "service/testsupport/test_env.h"

namespace {

// Gives each test its own agent directory and registry file, and runs the command through
// kstctl_Run, so option parsing is covered too.
class KstctlDeployments : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_MakeTempDir("kstctl_deploy_");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ + "/AgentDB/Policy");
    // Must come before any registry call of the test, so that keys land in the temporary store and
    // not in the machine's.
    reg_SetStorePath(dir_ + "/registry.db");
  }
  void TearDown() override {
    reg_SetStorePath("");
    qrvmcomn_ProfileCacheClear();
    std::filesystem::remove_all(dir_);
  }
  // The profile cache is cleared on each write, since the file may have been read before under the
  // same path and the old content could be served.
  void Write(const std::string& name, const std::string& text) {
    qrvmcomn_ProfileCacheClear();
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // Empties both streams first, so that each check sees the output of the last run only.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return kstctl_Run(args, out_, err_);
  }
  std::string dir_;
  std::ostringstream out_, err_;
};

// Covers three kinds of product: one requested and forced by the policy, one registered and to be
// removed, and one that only the history knows.
TEST_F(KstctlDeployments, EachProductsStateFromHistoryRegistryAndPolicy) {
  Write("AgentDB/Policy/Policy.ini",
        "[SoftwareID]\r\nID1=KstSmplW2100\r\nID2=KstSmplA1300\r\n"
        "[KstSmplW2100]\r\nForceInstall=1\r\nInstallRetryLimit=5\r\n[KstSmplA1300]\r\nForceUninstall=1\r\n");
  // EventMask=6 has two bits set and must print as events 2202 and 2204. The SPIPE2000 section has
  // a mask of its own but must give no row.
  Write("history.log",
        "[KstSmplW2100]\r\nSoftwareRequestStatus=0\r\nInstallPackage=KstSmplW2100\\2.1\\0409\r\n"
        "LastTimeRequest=20261219183000\r\nInstallRetryNum=1\r\nEventMask=6\r\n"
        "[SPIPE2000]\r\nEventMask=8\r\n"
        "[Legacy001000]\r\nSoftwareRequestStatus=5\r\nLastTimeInstallation=20261218090000\r\n");
  // Only the second product gets a plugin key, so the other two must read "not installed".
  RegKey key;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\KstSmplA1300", &key), KST_OK);
  ASSERT_EQ(reg_SetString(&key, L"Version", L"1.3"), KST_OK);
  reg_CloseKey(&key);

  ASSERT_EQ(Run({"deployments", "--dir", dir_}), 0) << err_.str();
  // The rows follow the policy's ID order, then the history's extra section. KstSmplA1300 has no
  // retry limit and no history, so it shows the default 0/3.
  EXPECT_EQ(out_.str(),
            "KstSmplW2100  not installed  policy install  requested (KstSmplW2100\\2.1\\0409 at 2026-12-19 18:30:00)"
            "  retries 1/5  events 2202 2204\n"
            "KstSmplA1300  installed 1.3  policy remove  never requested  retries 0/3\n"
            "Legacy001000  not installed  policy none  reboot pending  retries 0/3  last installation "
            "2026-12-18 09:00:00  REBOOT PENDING\n");

  ASSERT_EQ(Run({"deployments", "--dir", dir_, "--json"}), 0);
  const std::string j = out_.str();
  // The backslashes of the package must arrive doubled in the JSON text.
  EXPECT_NE(j.find("{\"softwareId\": \"KstSmplW2100\", \"installed\": false, \"installedVersion\": null, "
                   "\"policy\": \"install\", \"status\": 0, \"state\": \"requested\", \"pendingRequest\": "
                   "{\"package\": \"KstSmplW2100\\\\2.1\\\\0409\", \"requestedAt\": \"2026-12-19 18:30:00\"}"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"retries\": 1, \"retryLimit\": 5"), std::string::npos) << j;
  EXPECT_NE(j.find("\"eventsRaised\": [2202, 2204]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"installedVersion\": \"1.3\", \"policy\": \"remove\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"rebootPending\": true"), std::string::npos) << j;
  EXPECT_EQ(j.find("SPIPE2000"), std::string::npos) << "the communication's own section is no product";
}

// A directory without history or policy entries is a success with an empty list; only a directory
// that doesn't exist gives 2.
TEST_F(KstctlDeployments, NothingKnownAndNoDirectory) {
  ASSERT_EQ(Run({"deployments", "--dir", dir_}), 0);
  EXPECT_EQ(out_.str(), "No deployments.\n");
  ASSERT_EQ(Run({"deployments", "--dir", dir_, "--json"}), 0);
  EXPECT_EQ(out_.str(), "[]\n");
  EXPECT_EQ(Run({"deployments", "--dir", dir_ + "/missing"}), 2);
}

}  // namespace
