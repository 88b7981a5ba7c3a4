#include "platform/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(InstanceLockTest, OneHolderAtATimeInAPrivateFile) {
  char tmpl[] = "/tmp/instance_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("KST_RUNTIME_DIR", dir.c_str(), 1);
  {
    PInstanceLockPtr first, second;
    ASSERT_EQ(pinst_Acquire("agent", &first), KST_OK);
    // flock is per open file: a second open in this process stands for a second process.
    EXPECT_EQ(pinst_Acquire("agent", &second), KST_E_BUSY);
    EXPECT_FALSE(second);
    struct stat st{};
    ASSERT_EQ(stat((dir + "/agent.instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first.reset();
    EXPECT_EQ(pinst_Acquire("agent", &second), KST_OK);
    EXPECT_EQ(pinst_Acquire("bad/name", &first), KST_E_INVALID_ARG);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
