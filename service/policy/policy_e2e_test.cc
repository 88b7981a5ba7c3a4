// A policy authored on kstserver reaches the running agent: the agent's own plugin writes the
// new interval and listener switch into Agent.ini, the service takes them over (kstctl status,
// a ping that wakes it), and the wide sample reads its value through the policy callback and
// reports it as a property that the server shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/agent_e2e_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PolicyE2E : public AgentE2E {
 protected:
  PolicyE2E() {
    extraPrograms_ = {"/tools/kstreg/kstreg" KST_TEST_EXE, "/plugins/kstsmplw" KST_TEST_DLL, "/selfplugin/kstself" KST_TEST_DLL};
    bOwnPingPort_ = true;
  }
  void SetUp() override {
    AgentE2E::SetUp();
    if (HasFatalFailure()) return;
    // The samples are copied: the wide one keeps its state beside its library.
    fs::create_directories(root_ + "/plugins");
    for (const char* f : {"kstsmplw" KST_TEST_DLL, "kstsmpla" KST_TEST_DLL})
      fs::copy_file(bin_ + "/plugins/" + f, root_ + "/plugins/" + f);
  }
};

TEST_F(PolicyE2E, APublishedPolicyChangesTheAgentAndReachesAProduct) {
  agentIni_.sAgentLines = "PropsRefreshInterval=7200\r\n";
  agentIni_.sNetworkLines = "bEnableAgentPing=0\r\n";
  WriteAgentIni();
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh", root_ + "/plugins",
                 "--agent", agent_},
                &out),
            0)
      << out;
  EXPECT_TRUE(Has(out, "registered KSTAGENT1000")) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
  std::string guid;
  ASSERT_TRUE(e2e_WaitFor([&] { return !(guid = Guid()).empty(); }, 30s));

  for (std::vector<std::string> edit : {
           std::vector<std::string>{"KstAgent1000", "Network", "CheckNetworkMessageInterval", "120"},
           {"KstAgent1000", "Network", "bEnableAgentPing", "1"},
           {"KstSmplW2100", "Settings", "Message", "policy-reached"},
           {"KstSmplW2100", "Settings", "ReportFile", root_ + "/report.txt"}}) {
    std::vector<std::string> argv = {Server(), "policy", "set", server_};
    argv.insert(argv.end(), edit.begin(), edit.end());
    ASSERT_EQ(Run(argv, &out), 0) << out;
  }
  // A value for this agent alone is laid over the common one.
  ASSERT_EQ(Run({Server(), "policy", "set", server_, "KstAgent1000", "General", "PropsRefreshInterval", "5400",
                 "--agent", guid}, &out), 0) << out;
  ASSERT_EQ(Run({Server(), "policy", "show", server_, guid}, &out), 0);
  EXPECT_TRUE(Has(out, "PropsRefreshInterval=5400")) << out;
  ASSERT_EQ(Run({Server(), "publish", server_}), 0);

  // The next exchange brings the policy; the agent enforces it at once.
  std::string ini;
  ASSERT_TRUE(e2e_WaitFor([&] {
    ini = ReadFile(agent_ + "/Agent.ini");
    // The plugin writes its keys one after the other; the last is the listener switch.
    if (Has(ini, "CheckNetworkMessageInterval=120") && Has(ini, "bEnableAgentPing=1")) return true;
    (void)Run({Kstctl(), "checkin"});
    std::this_thread::sleep_for(1s);
    return false;
  }, 60s)) << ini;
  EXPECT_TRUE(Has(ini, "PropsRefreshInterval=5400")) << ini;
  // The status file follows at the main loop's next pass.
  EXPECT_TRUE(e2e_WaitFor([&] {
    return Run({Kstctl(), "status"}, &out) == 0 && Has(out, "Communication interval: 120 s") &&
           Has(out, "Policy interval: 5400 s");
  }, 10s)) << out;
  // The stored policy as kstctl shows it.
  ASSERT_EQ(Run({Kstctl(), "policy", "KSTAGENT1000"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "CheckNetworkMessageInterval=120")) << out;

  // Each successful policy call is stamped in the deployment history.
  std::string history;
  EXPECT_TRUE(e2e_WaitFor([&] {
    history = ReadFile(agent_ + "/history.log");
    return Has(history, "[KSTAGENT1000]") && Has(history, "LastestPolicyEnforcement=");
  }, 10s)) << history;
  // kstctl enforce runs one more cycle: the sample reads its policy once more.
  auto calls = [&] {
    const std::string r = ReadFile(root_ + "/report.txt");
    return std::count(r.begin(), r.end(), '\n');
  };
  const auto before = calls();
  EXPECT_GE(before, 1);
  ASSERT_EQ(Run({Kstctl(), "enforce"}, &out), 0) << out;
  EXPECT_TRUE(e2e_WaitFor([&] { return calls() > before; }, 10s)) << ReadFile(root_ + "/report.txt");

  // The listener now runs: a ping wakes the agent, whose next exchange sends what it collected
  // after the enforcement, the sample's policy value among it.
  ASSERT_TRUE(e2e_WaitFor([&] { return Run({Server(), "ping", server_, guid, "--within", "0"}, &out) == 0; }, 20s))
      << out;
  std::string props;
  ASSERT_TRUE(e2e_WaitFor([&] {
    if (Run({Server(), "props", server_, guid}, &props) == 0 && Has(props, "PolicyMessage=policy-reached")) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 30s)) << props;
  EXPECT_TRUE(Has(props, "[KSTAGENT1000\\General]")) << props;
  EXPECT_TRUE(Has(props, "CheckNetworkMessageInterval=2")) << props;  // reported in minutes
}

}  // namespace
