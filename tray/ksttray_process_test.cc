// ksttray as a program: one copy per desktop session, the installer's close, the resource
// library it cannot do without, and its first message to the service.
#include <functional>

#include "common/text.h"
#include "platform/endpoint.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tray/tray_test_util.h"

namespace {

// The condition is tested before the time, so a timeout of 0 still tests once. With 100 it is
// tested at 0, 20, 40, 60, 80 and 100: six tests and five sleeps. Only the sleeps are counted, not
// the time the condition itself takes.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  for (uint32_t waited = 0;; waited += 20) {
    if (pred()) return true;
    if (waited >= timeoutMs) return false;
    pthr_SleepMs(20);
  }
}

// Runs the real program from a copy in the test's directory, so that each test decides whether
// agentres.so lies beside it.
class KsttrayProcessTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    std::filesystem::copy_file(KST_TEST_KSTTRAY, dir_ + "/ksttray");
    // Qt's offscreen platform needs no display server; the copies started without an environment
    // of their own inherit this.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    // A process that was never started has no pid, and one already reaped must not be signalled,
    // as its pid may belong to another process by then.
    for (PProcess* p : {&first_, &second_})
      if (p->nPid && !p->bReaped) kst_ignore(pproc_Terminate(*p), "tear-down");
    TrayTest::TearDown();
  }

  // Without env the child inherits this process's environment; with it, the list is the child's
  // whole environment.
  void Start(PProcess* p, const std::vector<std::wstring>* env = nullptr) {
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(dir_ + "/ksttray")}, &cmd), KST_OK);
    PStartOptions opt;
    opt.bHidden = true;
    if (env) {
      opt.bInheritEnvironment = false;
      opt.environment = *env;
    }
    ASSERT_EQ(pproc_Start(cmd, opt, p), KST_OK);
  }

  uint32_t ExitCode(PProcess& p, uint32_t timeoutMs) {
    EXPECT_EQ(pproc_Wait(p, timeoutMs), KST_OK) << "ksttray did not end in time";
    // 999 lies outside the 0 to 255 of a Linux exit code, so a code that was never filled in
    // cannot pass for a real one.
    uint32_t code = 999;
    EXPECT_EQ(pproc_GetExitCode(p, &code), KST_OK);
    return code;
  }

  PProcess first_, second_;
};

TEST_F(KsttrayProcessTest, OneCopyPerSessionTheSecondEndsWithOneAndTheInstallerClosesIt) {
  std::filesystem::copy_file(KST_TEST_AGENTRES, dir_ + "/agentres.so");
  Start(&first_);
  // The second copy may start only once the first is up; started together, either could be the one
  // that stays.
  ASSERT_TRUE(WaitFor([] { return ep_Exists("KSTAgent32Class", PrtScope::User); }, 10000));
  EXPECT_EQ(Numbers(ServiceTakes(1)), std::vector<uint32_t>{10}) << "the logon message";
  Start(&second_);
  EXPECT_EQ(ExitCode(second_, 10000), 1u);
  // A wait of 0 ms only asks, and the timeout is the proof that the first copy is still running.
  EXPECT_EQ(pproc_Wait(first_, 0), KST_E_TIMEOUT) << "the first copy ended too";
  // The request sets the endpoint's close event, which the next trayapp_Tick sees and answers by
  // leaving with 0.
  ASSERT_EQ(ep_RequestClose("KSTAgent32Class", PrtScope::User), KST_OK);
  EXPECT_EQ(ExitCode(first_, 10000), 0u);
  EXPECT_FALSE(ep_Exists("KSTAgent32Class", PrtScope::User));
}

TEST_F(KsttrayProcessTest, WithoutTheResourceLibraryItEndsWithZeroAndSendsNothing) {
  Start(&first_);
  EXPECT_EQ(ExitCode(first_, 10000), 0u);
  EXPECT_TRUE(ServiceTakes(0, 100).empty());
}

TEST_F(KsttrayProcessTest, OutsideADesktopSessionItEndsQuietlyWithZero) {
  std::filesystem::copy_file(KST_TEST_AGENTRES, dir_ + "/agentres.so");
  const char* path = std::getenv("PATH");
  // The list leaves out the display variables and also QT_QPA_PLATFORM, so the offscreen setting
  // from SetUp does not reach this copy.
  std::vector<std::wstring> env = {L"PATH=" + text_Utf8ToWide(path ? path : "/usr/bin:/bin"),
                                   L"KST_RUNTIME_DIR=" + text_Utf8ToWide(root_ + "/run"),
                                   L"KST_USER_RUNTIME_DIR=" + text_Utf8ToWide(root_ + "/user")};
  Start(&first_, &env);
  EXPECT_EQ(ExitCode(first_, 10000), 0u) << "not Qt's abort (134)";
  EXPECT_TRUE(ServiceTakes(0, 100).empty());
}

}  // namespace
