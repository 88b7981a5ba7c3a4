// The agent's removal: the notice goes first and leaves even while only it may, an exchange
// starts at once unless one runs, and the uninstall command runs in a session of its own only
// when the agent's plugin record is there.
#include "service/deploy/deploy_agent_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/comm/comm_test_env.h"
#include "service/deploy/deploy_context.h"

namespace {

// Exercises the agent's removal against a deployment context whose log and plugin-list callbacks
// are replaced by recorders in the fixture. The two notice tests drive the send queue and read the
// order of the queued types and the exchanges started; the two process tests run real shell
// scripts and judge them by the files they leave behind. SetUp installs the context once the base
// environment is up, and TearDown puts a default record back first, because the installed lambdas
// hold the fixture's this pointer. A test that changes one callback copies the current record,
// edits the copy and installs it again.
class DeployAgentRemovalTest : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    DeployContext c;
    c.pfnInfo = [this](uint32_t n, std::wstring_view) { deployInfo.push_back(n); };
    // Plays the plugin list: the ID asked for is recorded even when nothing is found, and an empty
    // uninstallCommand stands for a product without a record, for which fn is not called.
    c.pfnTakePlugin = [this](const std::wstring& id, const std::function<void(const std::wstring&)>& fn) {
      askedFor.push_back(id);
      if (uninstallCommand.empty()) return false;
      fn(uninstallCommand);
      return true;
    };
    deploy_SetContext(std::move(c));
  }
  void TearDown() override {
    deploy_SetContext(DeployContext());
    CommTestEnv::TearDown();
  }
  // Polls up to 500 times at 20 ms, about 10 seconds, because deploy_RunAgentUninstall hands back
  // no process to wait on.
  bool WaitForFile(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(Path(name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<uint32_t> deployInfo;
  std::vector<std::wstring> askedFor;
  std::wstring uninstallCommand;
};

TEST_F(DeployAgentRemovalTest, TheNoticeGoesFirstAndLeavesWhileTheRemovalIsPending) {
  // Queued before the notice, so the order checked below proves that the notice goes to the front
  // and not to the end.
  ASSERT_EQ(TestQueuePropsVersion(L"7"), KST_OK);
  deploy_SetAgentRemovalPending();
  EXPECT_TRUE(deploy_State().bAgentRemovalPending.load());
  ASSERT_EQ(deploy_RequestAgentUninstall(), KST_OK);
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"AgentUninstall", L"PropsVersion"}));
  EXPECT_EQ(exchanges.size(), 1u) << "no exchange ran, so one starts at once";
  EXPECT_EQ(deployInfo, std::vector<uint32_t>{6});

  // Filling a package while the removal is pending must still yield the notice, as its first info
  // entry.
  SpkgPackage* p = nullptr;
  ASSERT_EQ(qvSPKG_Create(&p), KST_OK);
  EXPECT_EQ(asspipe_SendPackage(nullptr, p), KST_OK);
  std::vector<SpkgInfoEntry> infos;
  ASSERT_EQ(qvSPKG_ListInfo(p, &infos), KST_OK);
  qvSPKG_Free(p);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].sValue, "AgentUninstall");
  asspipe_SetRemovalPending(false);
}

TEST_F(DeployAgentRemovalTest, WhileAnExchangeRunsTheNoticeWaitsForTheNext) {
  // Plays a running exchange: the notice is queued, but neither a start nor a log message may
  // follow.
  bBusy = 1;
  ASSERT_EQ(deploy_RequestAgentUninstall(), KST_OK);
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"AgentUninstall"});
  EXPECT_TRUE(exchanges.empty());
  EXPECT_TRUE(deployInfo.empty());
}

TEST_F(DeployAgentRemovalTest, TheUninstallCommandRunsInASessionOfItsOwn) {
  // The script records its own session id, which is its pid only when it leads a new session.
  WriteFile("uninstall.sh", "#!/bin/sh\nawk '{print $6 \" \" $1}' /proc/$$/stat > '" + Path("sid.part") +
                                "'\nmv '" + Path("sid.part") + "' '" + Path("sid") + "'\n");
  std::filesystem::permissions(Path("uninstall.sh"), std::filesystem::perms(0755));
  uninstallCommand = L"\"" + WPath("uninstall.sh") + L"\" -remove";
  EXPECT_EQ(deploy_RunAgentUninstall(), KST_OK);
  EXPECT_EQ(askedFor, std::vector<std::wstring>{L"KSTAGENT1000"});
  // The script writes sid.part and then renames it, so once "sid" exists its content is whole.
  ASSERT_TRUE(WaitForFile("sid"));
  std::string text = ReadFile(Path("sid"));
  // The line is the session id, a blank and the pid, such as "4711 4711"; equal halves mean that
  // the script leads its session.
  const size_t blank = text.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(text.substr(0, blank), text.substr(blank + 1, text.find('\n') - blank - 1))
      << "the uninstall command shares the service's session: " << text;
  EXPECT_TRUE(deployInfo == std::vector<uint32_t>{0x0C});
}

TEST_F(DeployAgentRemovalTest, ACommandRunsThroughTheWrapperOrAloneWhenTheWrapperIsMissing) {
  // The wrapper leaves its mark and then execs its arguments, so the command takes over the
  // wrapper's process and waiting for that one process covers both.
  WriteFile("wrapper.sh", "#!/bin/sh\ntouch '" + Path("wrapped") + "'\nexec \"$@\"\n");
  WriteFile("cmd.sh", "#!/bin/sh\ntouch '" + Path("ran") + "'\n");
  for (const char* f : {"wrapper.sh", "cmd.sh"})
    std::filesystem::permissions(Path(f), std::filesystem::perms(0755));
  struct Case {
    std::string wrapper;
    bool bWrapped;
  } cases[] = {{Path("wrapper.sh"), true}, {Path("no-such-wrapper"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapper);
    // Without this the second case would find the marks of the first.
    std::filesystem::remove(Path("ran"));
    std::filesystem::remove(Path("wrapped"));
    DeployContext ctx = deploy_Ctx();
    const std::wstring wrapper = text_Utf8ToWide(c.wrapper);
    // The path is captured by value because the installed record outlives this pass of the loop.
    ctx.pfnDetachCommand = [wrapper](const std::wstring& cmd) { return L"\"" + wrapper + L"\" " + cmd; };
    deploy_SetContext(std::move(ctx));
    PProcess p;
    ASSERT_EQ(deploy_StartDetached(L"\"" + WPath("cmd.sh") + L"\"", &p), KST_OK);
    ASSERT_EQ(pproc_Wait(p, 10000), KST_OK);
    EXPECT_TRUE(std::filesystem::exists(Path("ran")));
    EXPECT_EQ(std::filesystem::exists(Path("wrapped")), c.bWrapped);
  }
}

TEST_F(DeployAgentRemovalTest, WithoutTheAgentsPluginRecordNothingRuns) {
  DeployContext c = deploy_Ctx();
  // An ID other than the default shows that the lookup takes it from the context and not from a
  // constant.
  c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT2000"); };
  deploy_SetContext(std::move(c));
  uninstallCommand.clear();
  EXPECT_EQ(deploy_RunAgentUninstall(), KST_OK);
  EXPECT_EQ(askedFor, std::vector<std::wstring>{L"KSTAGENT2000"}) << "the agent's own record is looked for";
  EXPECT_TRUE(deployInfo.empty());
}

}  // namespace
