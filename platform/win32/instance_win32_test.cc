// The instance lock on Windows: one holder at a time in this process as across processes, the
// name free again once its holder lets go, names refused, and the two scopes apart.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/instance.h"

namespace {

TEST(InstanceWin32Test, OneHolderAtATimeAndFreeOnceReleased) {
  std::string dir = "C:/kst-instance-test-" + std::to_string(GetCurrentProcessId());
  _putenv_s("KST_RUNTIME_DIR", dir.c_str());
  _putenv_s("KST_USER_RUNTIME_DIR", (dir + "-user").c_str());
  PInstanceLockPtr first, second, user;
  ASSERT_EQ(pinst_Acquire("agent", &first), KST_OK);
  EXPECT_EQ(pinst_Acquire("agent", &second), KST_E_BUSY);
  EXPECT_FALSE(second);
  // The user's scope is a name of its own.
  ASSERT_EQ(pinst_Acquire("agent", &user, PrtScope::User), KST_OK);
  EXPECT_EQ(pinst_Acquire("agent", &second, PrtScope::User), KST_E_BUSY);
  first.reset();
  EXPECT_EQ(pinst_Acquire("agent", &second), KST_OK);
  EXPECT_EQ(pinst_Acquire("bad/name", &first), KST_E_INVALID_ARG);
  EXPECT_EQ(pinst_Acquire("bad\\name", &first), KST_E_INVALID_ARG);
  EXPECT_FALSE(first);
  // Another runtime directory is another set of names.
  _putenv_s("KST_RUNTIME_DIR", (dir + "-other").c_str());
  EXPECT_EQ(pinst_Acquire("agent", &first), KST_OK);
  _putenv_s("KST_RUNTIME_DIR", "");
  _putenv_s("KST_USER_RUNTIME_DIR", "");
}

}  // namespace
