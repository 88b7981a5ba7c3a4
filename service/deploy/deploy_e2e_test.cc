// Deployment end to end, the agent program against kstserver on loopback: a policy with
// "ForceInstall" for the sample product makes the agent request its package, run its
// installer, load the new plugin and report it to the server; "ForceUninstall" removes it and
// its registration; `kstserver uninstall-agent` makes the agent run its own removal command
// (a stub that records that it ran) once the server answered its notice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/service.h"
#include "service/agent_e2e_test_util.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kPluginsKey = "HKLM\\SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";

class DeployE2E : public AgentE2E {
 protected:
  DeployE2E() { extraPrograms_ = {"/tools/kstreg/kstreg" KST_TEST_EXE, "/plugins/kstsmplw" KST_TEST_DLL, "/selfplugin/kstself" KST_TEST_DLL}; }
  void SetUp() override {
    // The installer finds kstreg through the agent's environment, which it inherits (init
    // takes the sample plugin from KST_BUILD, which the fixture sets).
    test_SetEnv("KSTREG", Kstreg().c_str());
    AgentE2E::SetUp();
    if (HasFatalFailure()) return;
    target_ = root_ + "/opt/KstSmplW";
    agentIni_.sAgentLines = "PropsRefreshInterval=7200\r\n";
    agentIni_.sNetworkLines = "bEnableAgentPing=0\r\n";
    // The agent's own plugin, whose removal command is a stub that records its run.
    WriteFile(root_ + "/remove-agent.sh", "#!/bin/sh\necho \"$@\" > '" + root_ + "/agent-removed'\n");
    fs::permissions(root_ + "/remove-agent.sh", fs::perms(0755));
    const std::string self = std::string(kPluginsKey) + "\\KSTAGENT1000";
    for (std::vector<std::string> v : {std::vector<std::string>{"Software ID", "KSTAGENT1000"},
                                       {"Plugin Path", bin_ + "/selfplugin/kstself" KST_TEST_DLL},
                                       {"Uninstall Command", "\"" + root_ + "/remove-agent.sh\" /remove"},
                                       {"Product Name", "Kestrane Agent"},
                                       {"Installed Path", agent_}})
      ASSERT_EQ(Run({Kstreg(), "set", self, v[0], "--type", "sz", v[1]}), 0) << v[0];
  }
  void TearDown() override {
    AgentE2E::TearDown();
    test_UnsetEnv("KSTREG");
  }
  static std::string Kstreg() {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    return std::string(bin ? bin : "") + "/tools/kstreg/kstreg" KST_TEST_EXE;
  }

  // Starts the agent and waits for its registration.
  void StartRegisteredAgent() {
    StartAgent();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
    ASSERT_TRUE(e2e_WaitFor([&] { return !(guid_ = Guid()).empty(); }, 30s)) << "the agent did not register";
  }

  void Policy(std::vector<std::string> args) {
    args.insert(args.begin(), {Server(), "policy"});
    std::string out;
    ASSERT_EQ(Run(args, &out), 0) << out;
  }
  void Publish() { ASSERT_EQ(Run({Server(), "publish", server_}), 0); }

  // Asks the agent for contacts until pred holds (a contact brings a policy, the next carries
  // the requests that the policy's enforcement queued).
  bool UntilWithContacts(const std::function<bool()>& pred, std::chrono::seconds limit) {
    return e2e_WaitFor([&] {
      if (pred()) return true;
      (void)Run({Kstctl(), "checkin"});
      std::this_thread::sleep_for(1s);
      return pred();
    }, limit);
  }
  std::string Registered(const char* name) {
    std::string out;
    return Run({Kstreg(), "get", std::string(kPluginsKey) + "\\KstSmplW2100", name}, &out) == 0 ? out : "";
  }
  std::string Plugins() {
    std::string out;
    (void)Run({Kstctl(), "plugins"}, &out);
    return out;
  }

  std::string target_, guid_;
};

TEST_F(DeployE2E, PolicyInstallsTheSampleProductAndRemovesItAgain) {
  std::string out;
  ASSERT_EQ(Run({Server(), "package", "list", server_}, &out), 0);
  ASSERT_TRUE(Has(out, "KstSmplW2100\\2.1.0\\0409  files=4")) << out;  // init stored the sample
  StartRegisteredAgent();
  EXPECT_FALSE(Has(Plugins(), "KstSmplW2100"));

  for (std::vector<std::string> v : {std::vector<std::string>{"ForceInstall", "1"},
                                     {"Platforms", "Linux"},
                                     {"InstallPackage", "KstSmplW2100\\2.1.0\\0409"},
                                     {"InstallCommandline", target_}})
    Policy({"set", server_, "KstSmplW2100", ".", v[0], v[1]});
  Publish();
  // Requested, installed into the policy's folder, registered, and loaded by the agent.
  ASSERT_TRUE(UntilWithContacts([&] { return Has(Plugins(), "KstSmplW2100  Kestrane Sample (wide)  2.1.0  wide  loaded"); },
                                90s))
      << Plugins();
  EXPECT_TRUE(fs::exists(target_ + "/kstsmplw.so"));
  EXPECT_TRUE(Has(Registered("Plugin Path"), target_ + "/kstsmplw.so"));
  ASSERT_EQ(Run({Server(), "received", server_, guid_}, &out), 0);
  EXPECT_TRUE(Has(out, "PackageRequest count=1 ")) << out;
  // A successful installation leaves no package behind.
  EXPECT_FALSE(fs::exists(agent_ + "/AgentDB/Data/KstSmplW2100/Install.pkg"));

  // The new product's properties reach the server.
  std::string props;
  ASSERT_TRUE(e2e_WaitFor([&] {
    (void)Run({Kstctl(), "send-props"});
    std::this_thread::sleep_for(1s);
    return Run({Server(), "props", server_, guid_}, &props) == 0 && Has(props, "[KstSmplW2100\\Status]");
  }, 60s)) << props;
  EXPECT_TRUE(Has(props, "Build=2100")) << props;

  // The installed product matches the policy: later passes request nothing more.
  ASSERT_EQ(Run({Kstctl(), "enforce"}), 0);
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}), 0);
  ASSERT_EQ(Run({Server(), "received", server_, guid_}, &out), 0);
  EXPECT_TRUE(Has(out, "PackageRequest count=1 ")) << out;

  // Removal: the product's own uninstall command takes its registration and files away.
  Policy({"unset", server_, "KstSmplW2100", ".", "ForceInstall"});
  Policy({"set", server_, "KstSmplW2100", ".", "ForceUninstall", "1"});
  Publish();
  ASSERT_TRUE(UntilWithContacts([&] { return Registered("Plugin Path").empty() && !fs::exists(target_); }, 90s))
      << Registered("Plugin Path");
}

TEST_F(DeployE2E, UninstallAgentRunsTheAgentsRemovalCommandAfterTheServersAnswer) {
  StartRegisteredAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}), 0);
  EXPECT_FALSE(fs::exists(root_ + "/agent-removed"));  // nobody asked yet

  std::string out;
  ASSERT_EQ(Run({Server(), "uninstall-agent", server_, guid_}, &out), 0) << out;
  ASSERT_TRUE(UntilWithContacts([&] { return fs::exists(root_ + "/agent-removed"); }, 90s));
  std::ifstream f(root_ + "/agent-removed");
  std::string args((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(args, "/remove\n");
  ASSERT_EQ(Run({Server(), "received", server_, guid_}, &out), 0);
  EXPECT_TRUE(Has(out, "AgentUninstall count=1 ")) << out;
}

}  // namespace
