// The installer's Windows steps for the service and the Run key: the agent's service made,
// read back, stopped while stopped and deleted in the run's own service list; the Run key's
// values in a registry store of the test's own; programs run to their exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/svcmgr.h"
#include "tools/kstsetup/setup_service.h"

namespace {

// Each test gets an empty registry store of its own. The service name is not redirected in the
// same way, so the test that creates a service first checks that none is there.
class SetupServiceWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the tick count together keep the path from being shared with another run
    // or a leftover store.
    store_ = "C:/kst-setup-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
             "/registry.db";
    _putenv_s("KST_REGISTRY", store_.c_str());
    reg_SetStorePath(store_);
  }
  void TearDown() override {
    kst_ignore(reg_DeleteTree(REG_HKLM, L"Software"), "the test's own store");
    reg_SetStorePath("");
    _putenv_s("KST_REGISTRY", "");
  }
  std::wstring RunValue(const wchar_t* name) {
    RegKey k;
    std::wstring v;
    if (reg_OpenKey(REG_HKLM, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", &k) != KST_OK ||
        reg_GetString(&k, name, &v) != KST_OK)
      return L"<none>";
    return v;
  }
  std::string store_;
  SetupSettings s_;
};

TEST_F(SetupServiceWin32Test, TheRunKeyIsOnlyOpenedOnTheNtFamilyAndHoldsTheQuotedPath) {
  // The new store has no Run key yet, and with bCreateDir false setup_WriteAutostart gives up when
  // the key cannot be opened.
  EXPECT_FALSE(setup_WriteAutostart(s_, "QrvmAgent_UI", "C:/KSTAgent/ksttray.exe", "", false));
  EXPECT_EQ(RunValue(L"QrvmAgent_UI"), L"<none>");
  // This call creates the key, which is why the next one succeeds with the same false that failed
  // above. The order of the three calls matters.
  ASSERT_TRUE(setup_WriteAutostart(s_, "QrvmAgent_Service", "C:/KSTAgent/kstsvc.exe", "", true));
  ASSERT_TRUE(setup_WriteAutostart(s_, "QrvmAgent_UI", "C:/KST Agent/ksttray.exe", "", false));
  EXPECT_EQ(RunValue(L"QrvmAgent_UI"), L"\"C:\\KST Agent\\ksttray.exe\"");
  EXPECT_EQ(RunValue(L"QrvmAgent_Service"), L"\"C:\\KSTAgent\\kstsvc.exe\"");
  setup_DeleteAutostart(s_, "QrvmAgent_UI");
  setup_DeleteAutostart(s_, "QrvmAgent_UI");  // gone already: nothing happens
  EXPECT_EQ(RunValue(L"QrvmAgent_UI"), L"<none>");
  EXPECT_EQ(RunValue(L"QrvmAgent_Service"), L"\"C:\\KSTAgent\\kstsvc.exe\"");
}

TEST_F(SetupServiceWin32Test, TheAgentsServiceIsCreatedAutoStartingAndDeleted) {
  if (setup_ServiceExists(s_, SETUP_AGENT_UNIT)) GTEST_SKIP() << "an agent service exists here: not the test's";
  s_.szServiceDescription = L"Test description";
  // Creating a service needs rights the test's user may lack; that says nothing about the code, so
  // the test is skipped instead of failed.
  if (!setup_CreateService(s_, "C:/KSTAgent/kstsvc.exe")) GTEST_SKIP() << "no right to create services here";
  EXPECT_TRUE(setup_ServiceExists(s_, SETUP_AGENT_UNIT));
  // Auto-start takes effect when the system starts. A service just created is stopped, which
  // setup_ServiceState words as "inactive".
  EXPECT_EQ(setup_ServiceState(s_, SETUP_AGENT_UNIT), "inactive");
  PScmService got;
  ASSERT_EQ(pscm_Query(L"QRVMAGENT32", &got), KST_OK);
  EXPECT_EQ(got.szCommandLine, L"\"C:\\KSTAgent\\kstsvc.exe\"");
  // The test never sets the display name, so this checks the default that SetupSettings brings
  // along.
  EXPECT_EQ(got.szDisplayName, L"QRV Management Agent Service");
  EXPECT_EQ(got.szDescription, L"Test description");
  EXPECT_TRUE(got.bAutoStart);
  EXPECT_TRUE(got.bInteractive);
  EXPECT_FALSE(setup_CreateService(s_, "C:/KSTAgent/kstsvc.exe")) << "created twice";
  // setup_StopService returns at its first state check here, without sending a stop or entering
  // its one-second waits.
  EXPECT_TRUE(setup_StopService(s_, SETUP_AGENT_UNIT)) << "a stopped service counts as stopped";
  EXPECT_TRUE(setup_DeleteService(s_, SETUP_AGENT_UNIT));
  EXPECT_FALSE(setup_ServiceExists(s_, SETUP_AGENT_UNIT));
  EXPECT_EQ(setup_ServiceState(s_, SETUP_AGENT_UNIT), "");
  // Deleting and stopping both succeed when the service is gone, so a removal can be repeated;
  // starting it has to fail.
  EXPECT_TRUE(setup_DeleteService(s_, SETUP_AGENT_UNIT)) << "nothing left to delete";
  EXPECT_TRUE(setup_StopService(s_, SETUP_AGENT_UNIT));
  EXPECT_FALSE(setup_StartService(s_, SETUP_AGENT_UNIT));
  EXPECT_FALSE(setup_ServiceExists(s_, SETUP_PUSH_UNIT));
}

TEST_F(SetupServiceWin32Test, ProgramsRunToTheirExitCodes) {
  EXPECT_TRUE(setup_RunProgram({"cmd.exe", "/c", "exit 0"}));
  // Only exit code 0 counts as success, so a program that ran but returned 3 gives the same false
  // as one that could not be started.
  EXPECT_FALSE(setup_RunProgram({"cmd.exe", "/c", "exit 3"}));
  EXPECT_FALSE(setup_RunProgram({"C:/no/such/program.exe"}));
  // An empty list is turned away before a command line is built, as there is no program to name.
  EXPECT_FALSE(setup_RunProgram({}));
  // The quotes keep "exit 0" together, so the text splits into the same three arguments as the
  // first case.
  EXPECT_TRUE(setup_RunCommandLine("cmd.exe /c \"exit 0\""));
  EXPECT_FALSE(setup_RunCommandLine(""));
}

}  // namespace
