// The deployment history: every key's default, its round trip, the flush, and the mask's OR.
#include "service/deploy/deploy_history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/testsupport/test_env.h"

namespace {

// Checks the history functions against a real file in a temporary directory made anew for each
// test. Values are set and read back through the deploy_ functions and then read once more by
// OnDisk, which drops the profile cache first, so the second comparison is with the file. The
// expected key names and numbers are written out as literals, which pins the stored format as well
// as the round trip.
class DeployHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_MakeTempDir("kst-history-");
    ASSERT_FALSE(dir_.empty());
    file_ = text_Utf8ToWide(dir_ + "/history.log");
  }
  void TearDown() override {
    // Dropped before the directory goes, so that no cached content of a deleted file reaches a
    // later test.
    qrvmcomn_ProfileCacheClear();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // What another reader sees on disk, without this process's cache.
  std::wstring OnDisk(const wchar_t* key) {
    qrvmcomn_ProfileCacheClear();
    wchar_t buf[260] = {};
    EXPECT_GE(qrvmcomn_GetProfileStringW(kId, key, L"<none>", buf, 260, file_.c_str()), 0);
    return buf;
  }
  static constexpr const wchar_t* kId = L"KSTSMPLW1000";
  std::string dir_;
  std::wstring file_;
};

TEST_F(DeployHistoryTest, DefaultsRoundTripsAndEveryWriteReachesTheFile) {
  // These reads come before the first write, when history.log does not exist yet.
  EXPECT_EQ(deploy_GetRequestStatus(file_, kId), DEPLOY_NEVER_REQUESTED);
  EXPECT_EQ(deploy_GetInstallRetryNum(file_, kId), 0);
  EXPECT_EQ(deploy_GetUseLocalPackage(file_, kId), 0);
  EXPECT_EQ(deploy_GetEventMask(file_, kId), 0u);
  EXPECT_EQ(deploy_GetInstallPackage(file_, kId), L"");
  EXPECT_EQ(deploy_GetLastTimeRequest(file_, kId), L"");

  ASSERT_EQ(deploy_SetRequestStatus(file_, kId, DEPLOY_INSTALLING), KST_OK);
  ASSERT_EQ(deploy_SetInstallRetryNum(file_, kId, 2), KST_OK);
  ASSERT_EQ(deploy_SetUseLocalPackage(file_, kId, 1), KST_OK);
  ASSERT_EQ(deploy_SetInstallPackage(file_, kId, L"KSTSMPLW1000\\1.0.0\\0409"), KST_OK);
  // Ties each setter and getter to its key on disk; a pair bound to another key fails the OnDisk
  // comparison.
  struct Stamp {
    const wchar_t* key;
    KstStatus (*set)(const std::wstring&, const std::wstring&);
    std::wstring (*get)(const std::wstring&, const std::wstring&);
  };
  for (const Stamp& s : {Stamp{L"LastTimeInstallation", deploy_SetLastTimeInstallation, deploy_GetLastTimeInstallation},
                         Stamp{L"LastTimeRequest", deploy_SetLastTimeRequest, deploy_GetLastTimeRequest},
                         Stamp{L"LastestPolicyEnforcement", deploy_SetLastPolicyEnforcement,
                               deploy_GetLastPolicyEnforcement},
                         Stamp{L"LastestPropsCollection", deploy_SetLastPropsCollection, deploy_GetLastPropsCollection}}) {
    ASSERT_EQ(s.set(file_, kId), KST_OK) << s.key;
    const std::wstring v = s.get(file_, kId);
    // The time itself cannot be predicted, so only its shape is checked: a minimum length and a
    // leading digit.
    EXPECT_GE(v.size(), 8u) << s.key;
    EXPECT_TRUE(iswdigit(v[0])) << s.key << ": the request throttle reads the leading digits";
    EXPECT_EQ(OnDisk(s.key), v) << s.key;
  }
  // The enumerator DEPLOY_INSTALLING is stored as its number.
  EXPECT_EQ(OnDisk(L"SoftwareRequestStatus"), L"2");
  EXPECT_EQ(OnDisk(L"InstallRetryNum"), L"2");
  EXPECT_EQ(OnDisk(L"UseLocalPackage"), L"1");
  EXPECT_EQ(OnDisk(L"InstallPackage"), L"KSTSMPLW1000\\1.0.0\\0409");
  EXPECT_EQ(deploy_GetRequestStatus(file_, L"KSTOTHER1000"), DEPLOY_NEVER_REQUESTED) << "sections are per product";
}

TEST_F(DeployHistoryTest, EventMaskBitsAccumulateUntilCleared) {
  ASSERT_EQ(deploy_AddEventMask(file_, kId, DEPLOY_EVENT_RETRY_LIMIT), KST_OK);
  ASSERT_EQ(deploy_AddEventMask(file_, kId, DEPLOY_EVENT_PLATFORM), KST_OK);
  ASSERT_EQ(deploy_AddEventMask(file_, kId, DEPLOY_EVENT_RETRY_LIMIT), KST_OK);
  EXPECT_EQ(deploy_GetEventMask(file_, kId), DEPLOY_EVENT_RETRY_LIMIT | DEPLOY_EVENT_PLATFORM);
  // 0x02 | 0x10 is 0x12, decimal 18; had the repeated bit been added instead of ORed, the file
  // would hold 20.
  EXPECT_EQ(OnDisk(L"EventMask"), L"18");
  ASSERT_EQ(deploy_ClearEventMask(file_, kId), KST_OK);
  EXPECT_EQ(deploy_GetEventMask(file_, kId), 0u);
}

TEST_F(DeployHistoryTest, WithoutFileOrProductNothingIsWritten) {
  EXPECT_EQ(deploy_SetRequestStatus(L"", kId, 3), KST_E_INVALID_ARG);
  EXPECT_EQ(deploy_SetRequestStatus(file_, L"", 3), KST_E_INVALID_ARG);
  // The second call had a usable path, so the file's absence shows that the ID is checked before
  // anything is written.
  EXPECT_NE(::access((dir_ + "/history.log").c_str(), F_OK), 0) << "no file is made";
}

}  // namespace
