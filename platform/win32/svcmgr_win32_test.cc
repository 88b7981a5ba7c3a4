// The service manager's records, with a service of the test's own name in the run's own Wine
// prefix (or test machine): created, read back, refused twice, stopped while not running and
// deleted. Starting needs a real service program and is left to the installer's tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/svcmgr.h"

namespace {

TEST(SvcMgrWin32Test, AServiceIsCreatedReadBackAndDeleted) {
  PScmService s;
  s.szName = L"KstScmTest" + std::to_wstring(GetCurrentProcessId());
  s.szDisplayName = L"Kestrane test service";
  s.szDescription = L"Made and deleted by a test";
  s.szCommandLine = L"\"C:\\Program Files\\KST Test\\kstsvc.exe\"";
  ASSERT_EQ(pscm_State(s.szName), PSCM_NO_SERVICE);
  KstStatus st = pscm_Create(s);
  if (st == KST_E_ACCESS_DENIED) GTEST_SKIP() << "no right to create services here";
  ASSERT_EQ(st, KST_OK);
  EXPECT_EQ(pscm_State(s.szName), PSCM_STOPPED);
  PScmService got;
  ASSERT_EQ(pscm_Query(s.szName, &got), KST_OK);
  EXPECT_EQ(got.szDisplayName, s.szDisplayName);
  EXPECT_EQ(got.szDescription, s.szDescription);
  EXPECT_EQ(got.szCommandLine, s.szCommandLine);
  EXPECT_TRUE(got.bAutoStart);
  EXPECT_TRUE(got.bInteractive);
  EXPECT_EQ(pscm_Create(s), KST_E_EXISTS);
  EXPECT_EQ(pscm_SendStop(s.szName), KST_OK);  // not running: nothing to stop
  ASSERT_EQ(pscm_Delete(s.szName), KST_OK);
  EXPECT_EQ(pscm_State(s.szName), PSCM_NO_SERVICE);
  EXPECT_EQ(pscm_Query(s.szName, &got), KST_E_NOT_FOUND);
  EXPECT_EQ(pscm_Delete(s.szName), KST_OK);
  EXPECT_EQ(pscm_Start(s.szName), KST_E_NOT_FOUND);
}

TEST(SvcMgrWin32Test, ADemandStartedServiceWithoutDescriptionReadsBackSo) {
  PScmService s;
  s.szName = L"KstScmTestB" + std::to_wstring(GetCurrentProcessId());
  s.szDisplayName = L"Kestrane test service B";
  s.szCommandLine = L"\"C:\\kst\\b.exe\" -x";
  s.bAutoStart = false;
  s.bInteractive = false;
  KstStatus st = pscm_Create(s);
  if (st == KST_E_ACCESS_DENIED) GTEST_SKIP() << "no right to create services here";
  ASSERT_EQ(st, KST_OK);
  PScmService got;
  EXPECT_EQ(pscm_Query(s.szName, &got), KST_OK);
  EXPECT_FALSE(got.bAutoStart);
  EXPECT_FALSE(got.bInteractive);
  EXPECT_EQ(got.szDescription, L"");
  EXPECT_EQ(got.szCommandLine, s.szCommandLine);
  EXPECT_EQ(pscm_Delete(s.szName), KST_OK);
}

}  // namespace
