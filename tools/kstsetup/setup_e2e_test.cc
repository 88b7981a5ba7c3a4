// The installed agent at work: kstsetup installs it into a fresh root (95 family, so the
// installer itself starts it as a plain program), it registers with kstserver on loopback,
// and the agent's own uninstall command leaves nothing of it.
#include <gtest/gtest.h>

#include "server/kstserver_test_process.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_test_util.h"

namespace {

using namespace setuptest;
using namespace std::chrono_literals;

class SetupE2ETest : public SetupRoot {
 protected:
  // Stops what a failed test may have left running before the base class cleans up. Processes are
  // chosen by their program path; the added "/" keeps a neighbouring directory whose name merely
  // begins like root_ from matching.
  void TearDown() override {
    if (server_.nPid && !server_.bReaped) kst_ignore(pproc_Terminate(server_), "test clean-up");
    std::vector<PProcessEntry> list;
    if (pproc_List(&list) == KST_OK)
      for (const auto& p : list)
        if (p.path.rfind(root_ + "/", 0) == 0) kst_ignore(pproc_TerminateId(p.nPid), "test clean-up");
    SetupRoot::TearDown();
  }
  bool AgentRuns() {
    std::vector<PProcessEntry> list;
    // A failed listing counts as running, so the check after the removal cannot pass merely
    // because nothing could be listed.
    if (pproc_List(&list) != KST_OK) return true;
    for (const auto& p : list)
      if (p.path == target_ + "/kstsvc") return true;
    return false;
  }
  PProcess server_;
};

TEST_F(SetupE2ETest, TheInstalledAgentRegistersAndItsRemovalLeavesNothing) {
  Env("KST_FAMILY", "9x");
  std::string kstserver = bin_ + "/server/kstserver";
  std::string srv = root_ + "/server";
  ASSERT_EQ(kstservertest_Run(kstserver, {"init", srv}), 0u);
  uint16_t port = 0;
  // The server has to start before the site list is written, because its port is known only from
  // here on.
  ASSERT_TRUE(kstservertest_Start(kstserver, srv, {}, {}, false, &port, &server_));
  WriteText(root_ + "/given/SiteInfo.ini",
            "[SiteInfo]\r\nDefaultSite=Local\r\nVersion=1\r\n[Local]\r\nMasterSiteServer=S\r\n[S]\r\n"
            "Address=127.0.0.1\r\nHttpsPort=" + std::to_string(port) + "\r\nAgentHttpPort=1\r\n");

  ASSERT_EQ(Setup({"/install", "/showui=0", "/serverkey=" + srv + "/srpubkey.bin",
                   "/siteinfo=" + root_ + "/given/SiteInfo.ini"}),
            0);
  EXPECT_TRUE(fs::exists(root_ + "/etc/xdg/autostart/QrvmAgent_Service.desktop"));
  // The first regular contact is minutes away: the administrator asks for one now.
  ASSERT_TRUE(WaitFor([&] { return AgentRuns(); }, 10s));
  std::string out;
  // The check-in is repeated until it succeeds, as the agent's process can exist before it is
  // ready to answer.
  EXPECT_TRUE(WaitFor([&] { return Run({target_ + "/kstctl", "checkin", "--wait"}, &out) == 0; }, 60s)) << out;
  std::string agents;
  EXPECT_TRUE(WaitFor([&] {
    int code = -1;
    // Exit code 0 alone is not enough: the output must also hold a "{", taken as the sign of a
    // listed agent.
    return psvc_RunCapture({kstserver, "agents", srv}, 30000, &agents, &code) == KST_OK && code == 0 &&
           agents.find('{') != std::string::npos;
  }, 10s)) << "no agent registered: " << agents;
  // Shows that the agent is still alive just before the removal; otherwise an agent that had died
  // by itself would satisfy the check below.
  EXPECT_TRUE(AgentRuns());

  ASSERT_EQ(Setup({"/remove", "/showui=0"}, target_), 0);
  EXPECT_FALSE(AgentRuns()) << "the removal left the agent running";
  // Polled, unlike the process check above, so the directory may disappear up to ten seconds after
  // the installer has returned.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(target_); }, 10s)) << "left " << target_;
  EXPECT_FALSE(RegKeyExists(SETUP_AGENT_KEY));
  EXPECT_FALSE(RegKeyExists(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KSTAGENT1000"));
  // is_empty throws when the path does not exist, so the removal must take out its entries and
  // leave the directory itself.
  EXPECT_TRUE(fs::is_empty(root_ + "/etc/xdg/autostart"));
  EXPECT_FALSE(fs::exists(root_ + "/run/kstagent"));
}

}  // namespace
