// Failures caused through the call table: the call fails the way the system would refuse it,
// and the caller's own error path runs (nothing half-written, the right status, later calls
// work again).
#include "platform/syscall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

class SyscallFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kst_fault_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    psys_ClearFaults();
  }
  void TearDown() override {
    psys_ClearFaults();
    reg_SetStorePath(dir_ + "/gone.db");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SyscallFaultTest, TheNthCallFailsOnceWithTheGivenError) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  psys_FailNth(PSysCall::Open, 2, EACCES);
  PFilePtr f;
  EXPECT_EQ(pfile_Open(a, PFILE_OPEN_CREATE_NEW, &f), KST_OK);
  EXPECT_EQ(pfile_Open(b, PFILE_OPEN_CREATE_NEW, &f), KST_E_ACCESS_DENIED);
  EXPECT_FALSE(f);
  EXPECT_FALSE(pfile_Exists(b));
  EXPECT_EQ(pfile_Open(b, PFILE_OPEN_CREATE_NEW, &f), KST_OK) << "only the armed call fails";
  EXPECT_EQ(psys_CallCount(PSysCall::Open), 3u);
}

TEST_F(SyscallFaultTest, FailedReplaceLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir_ + "/f.ini";
  ASSERT_EQ(pfile_ReplaceAtomic(path, "old"), KST_OK);
  for (PSysCall call : {PSysCall::Open, PSysCall::Write, PSysCall::Rename}) {
    psys_FailNth(call, 1, ENOSPC);
    EXPECT_EQ(pfile_ReplaceAtomic(path, "new"), KST_E_FAIL) << static_cast<int>(call);
    std::string now;
    ASSERT_EQ(pfile_ReadAll(path, &now), KST_OK);
    EXPECT_EQ(now, "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary was left";
    psys_ClearFaults();
  }
}

// Not a failure of the table: a read-only target is refused by both replaces and kept.
TEST_F(SyscallFaultTest, ReadOnlyTargetIsRefusedAndKept) {
  const std::string path = dir_ + "/ro.ini";
  ASSERT_EQ(pfile_ReplaceAtomic(path, "old"), KST_OK);
  ASSERT_EQ(pfile_SetAttributes(path, PFILE_ATTR_READONLY), KST_OK);
  EXPECT_EQ(pfile_ReplaceAtomic(path, "new"), KST_E_ACCESS_DENIED);
  const std::string_view part = "new";
  EXPECT_EQ(pfile_ReplaceAtomicParts(path, {&part, 1}, PFILE_REPLACE_SYNC, nullptr), KST_E_ACCESS_DENIED);
  std::string now;
  ASSERT_EQ(pfile_ReadAll(path, &now), KST_OK);
  EXPECT_EQ(now, "old");
}

TEST_F(SyscallFaultTest, FailedRegistryWriteChangesNothingAndTheNextOneWorks) {
  reg_SetStorePath(dir_ + "/registry.db");
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Fault", &k), KST_OK);
  ASSERT_EQ(reg_SetDword(&k, L"v", 1), KST_OK);
  psys_FailNth(PSysCall::Write, 1, EIO);
  EXPECT_NE(reg_SetDword(&k, L"v", 2), KST_OK);
  EXPECT_GE(psys_CallCount(PSysCall::Write), 1u) << "the store's writes do not go through the table";
  psys_ClearFaults();
  uint32_t v = 0;
  ASSERT_EQ(reg_GetDword(&k, L"v", &v), KST_OK);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(reg_SetDword(&k, L"v", 3), KST_OK);
  ASSERT_EQ(reg_GetDword(&k, L"v", &v), KST_OK);
  EXPECT_EQ(v, 3u);
}

TEST_F(SyscallFaultTest, FailedProcessStartGivesTheErrorsStatusAndNoProcess) {
  const struct {
    int nError;
    KstStatus want;
  } cases[] = {{ENOENT, KST_E_NOT_FOUND}, {EACCES, KST_E_ACCESS_DENIED}, {ENOMEM, KST_E_FAIL}};
  for (const auto& c : cases) {
    psys_FailNth(PSysCall::Spawn, 1, c.nError);
    PProcess p;
    EXPECT_EQ(pproc_Start(L"/bin/true", {}, &p), c.want) << c.nError;
    EXPECT_EQ(p.nPid, 0);
  }
  psys_ClearFaults();
  PProcess p;
  ASSERT_EQ(pproc_Start(L"/bin/true", {}, &p), KST_OK);
  EXPECT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 0u);
}

}  // namespace
