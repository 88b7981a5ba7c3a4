// Failures caused through the call table: the call fails the way the system would refuse it,
// and the caller's own error path runs (nothing half-written, the right status, later calls
// work again).
#include "platform/syscall.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

// The system's own error numbers that the armed failures carry.
#if defined(_WIN32)
constexpr int kNotFound = 2, kAccessDenied = 5, kNoMemory = 8, kNoSpace = 112, kIo = 1117;
const wchar_t* const kTrueProgram = L"cmd.exe /c exit 0";
#else
constexpr int kNotFound = ENOENT, kAccessDenied = EACCES, kNoMemory = ENOMEM, kNoSpace = ENOSPC, kIo = EIO;
const wchar_t* const kTrueProgram = L"/bin/true";
#endif

class SyscallFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst_fault_test_" + std::to_string(rd()));
      std::error_code ec;
      // create_directory gives false without an error when the name exists, so dir_ stays empty
      // and the next random number is tried. dir_ is thus a directory made here, and TearDown
      // removes nothing that was there before.
      if (fs::create_directory(p, ec)) dir_ = p.generic_string();
    }
    ASSERT_FALSE(dir_.empty());
    psys_ClearFaults();
  }
  void TearDown() override {
    // Disarmed first, so that an armed call cannot strike the clean-up below.
    psys_ClearFaults();
    reg_SetStorePath(dir_ + "/gone.db");
    std::error_code ec;
    // A test may leave a read-only file, and Windows can refuse to delete one; owner rights are
    // added back before remove_all.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(SyscallFaultTest, TheNthCallFailsOnceWithTheGivenError) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  // Opening a is call 1 and passes, opening b is call 2 and is refused, opening b again is call 3
  // and passes.
  psys_FailNth(PSysCall::Open, 2, kAccessDenied);
  PFilePtr f;
  EXPECT_EQ(pfile_Open(a, PFILE_OPEN_CREATE_NEW, &f), KST_OK);
  EXPECT_EQ(pfile_Open(b, PFILE_OPEN_CREATE_NEW, &f), KST_E_ACCESS_DENIED);
  // f still held a's file from the first open; a failed open must leave it empty, not with the old
  // file.
  EXPECT_FALSE(f);
  EXPECT_FALSE(pfile_Exists(b));
  EXPECT_EQ(pfile_Open(b, PFILE_OPEN_CREATE_NEW, &f), KST_OK) << "only the armed call fails";
  // The refused call counts too.
  EXPECT_EQ(psys_CallCount(PSysCall::Open), 3u);
}

TEST_F(SyscallFaultTest, FailedReplaceLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir_ + "/f.ini";
  ASSERT_EQ(pfile_ReplaceAtomic(path, "old"), KST_OK);
  // A failure at each of these calls stops the replace at another stage; f.ini must still read
  // "old" and be the one entry in the directory.
  for (PSysCall call : {PSysCall::Open, PSysCall::Write, PSysCall::Rename}) {
    psys_FailNth(call, 1, kNoSpace);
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
  // On POSIX a rename needs rights to the directory, not to the target, so the refusal has to come
  // from the replace itself.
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
  // Armed after the key and the value 1 are stored, so their writes cannot use up the fault: it
  // hits the write of 2.
  psys_FailNth(PSysCall::Write, 1, kIo);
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
  // kNoMemory has no status of its own here and comes back as the general KST_E_FAIL.
  const struct {
    int nError;
    KstStatus want;
  } cases[] = {{kNotFound, KST_E_NOT_FOUND}, {kAccessDenied, KST_E_ACCESS_DENIED}, {kNoMemory, KST_E_FAIL}};
  for (const auto& c : cases) {
    // The program exists and would start, as the last part shows, so the status can come from the
    // armed number alone.
    psys_FailNth(PSysCall::Spawn, 1, c.nError);
    PProcess p;
    EXPECT_EQ(pproc_Start(kTrueProgram, {}, &p), c.want) << c.nError;
    EXPECT_EQ(p.nPid, 0);
  }
  psys_ClearFaults();
  PProcess p;
  ASSERT_EQ(pproc_Start(kTrueProgram, {}, &p), KST_OK);
  EXPECT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 0u);
}

}  // namespace
