// The service's property calls over the real send queue: what reaches the queue, what its
// duplicate rules keep, the brought-forward flag, and the calls before the service is wired.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "libs/comn/profile.h"
#include "service/comm/comm_test_env.h"
#include "service/props/props_agent.h"
#include "service/props/props_test_util.h"

namespace {

constexpr int64_t kJan1st2026 = 1767225600;  // 2026-01-01 00:00:00 UTC, the stamp "20260101000000"

// Wires the service's property calls to a temporary agent directory and a fake machine, but leaves
// the sender empty, so props_SetAgentWiring installs the real send queue. The tests then look into
// that queue for the records, and the helpers below unpack them.
class PropsAgentTest : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    now = kJan1st2026;
    std::filesystem::create_directories(dir / "AgentDB" / "Task");
    PropsAgentWiring w;
    w.pfnInstallDir = [this] { return text_Utf8ToWide(dir.string()); };
    w.pfnAgentDBDir = [this] { return text_Utf8ToWide((dir / "AgentDB").string()); };
    w.pfnPlatform = [] { return std::wstring(L"Linux:6:1:0"); };
    w.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    // A non-null lock is what makes the calls count as wired; without it each returns KST_E_FAIL.
    w.pLock = &lock;
    w.pfnBroughtForward = [this] { return bForward.load(); };
    w.pfnLogInfo = [this](uint32_t n) { logged.push_back(n); };
    // props_SetAgentWiring keeps a source that has a computer-name getter, so the fake facts are
    // not replaced by those of the machine running the test.
    w.system = machine.Source();
    props_SetAgentWiring(std::move(w));
  }
  void TearDown() override {
    // The wiring is static and outlives the fixture, while its lambdas and lock pointer refer to
    // this object. It is emptied first, before the base environment is taken down.
    props_SetAgentWiring(PropsAgentWiring());
    qrvmcomn_ProfileCacheClear();
    CommTestEnv::TearDown();
  }

  // The one buffer file of a queued record, as bytes.
  static std::string FileOf(const File2SendItem* item, std::wstring* name) {
    // Only the first file is looked at, which is enough because the sender adds at most one buffer
    // to a record.
    auto* f = static_cast<File2SendFile*>(qvSLL_XGetHead(item->pFileList, 0, 0));
    if (!f || !f->bBuffer) return "<none>";
    *name = f->szName;
    // Copied by length, because UTF-16LE text has zero bytes inside and a C string would end at
    // the first of them.
    return std::string(reinterpret_cast<const char*>(f->pBuffer), f->cbBuffer);
  }
  static std::wstring InfoOf(const File2SendItem* item, const wchar_t* name) {
    for (void* n = qvSLL_XGetHead(item->pInfoList, 0, 0); n; n = qvLL_XGetNext(n)) {
      auto* i = static_cast<File2SendInfo*>(n);
      if (std::wstring(i->szName) == name) return i->szValue;
    }
    return L"<missing>";
  }
  // Gives the first record of the type, or null. The record stays in the queue, so fetch it again
  // after anything that may discard or replace it.
  File2SendItem* Queued(const std::wstring& type) {
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n; n = qvLL2_XGetNext(n))
      if (static_cast<File2SendItem*>(n)->szType == type) return static_cast<File2SendItem*>(n);
    return nullptr;
  }

  std::recursive_mutex lock;
  std::atomic<bool> bForward{false};
  std::vector<uint32_t> logged;
  props_test::FakeMachine machine;
};

TEST_F(PropsAgentTest, ReportsReachTheQueueAsTheFileTheyCarry) {
  ASSERT_EQ(props_QueueVersion(), KST_OK);  // no Props.ini yet: collects first
  // Exactly one message shows that one collection ran to supply the missing version.
  EXPECT_EQ(logged, std::vector<uint32_t>{PROPS_MSG_COLLECTING});
  ASSERT_NE(Queued(L"PropsVersion"), nullptr);
  EXPECT_EQ(InfoOf(Queued(L"PropsVersion"), L"PropsVersion"), L"20260101000000");

  // bFull counts only when bUpdate is false, as props_QueueUpdateReport takes no argument.
  struct Case {
    int32_t bFull;
    bool bUpdate;
    const wchar_t* type;
    const char* file;
  } cases[] = {{1, false, L"FullProps", "FullProps.ini"},
               {0, false, L"IncProps", "Props.ini"},
               {0, true, L"UpdateProps", "Props.ini"}};
  for (const Case& c : cases) {
    // Each row needs an empty queue, since a queued full report makes the duplicate check refuse
    // an update.
    asspipe_DiscardQueues();
    ASSERT_EQ(c.bUpdate ? props_QueueUpdateReport() : props_QueueReport(c.bFull), KST_OK);
    File2SendItem* item = Queued(c.type);
    ASSERT_NE(item, nullptr) << c.type;
    std::wstring name;
    EXPECT_EQ(FileOf(item, &name), props_ReportBuffer(ReadFile(Path(c.file)))) << c.type;
    // The name inside the package is the same for all three types, even when the bytes come from
    // "FullProps.ini".
    EXPECT_EQ(name, L"Props.ini");
  }
  // The machine's facts went into the file that travelled.
  EXPECT_NE(ReadFile(Path("FullProps.ini")).find("ComputerName=HOST1"), std::string::npos);
}

TEST_F(PropsAgentTest, WhatTheQueueRefusesIsDroppedNotAFailure) {
  // The reports need the files on disk: props_QueueReport fails when its file is missing or empty.
  ASSERT_EQ(props_Collect(), KST_OK);
  ASSERT_EQ(props_QueueReport(1), KST_OK);
  EXPECT_EQ(props_QueueVersion(), KST_OK);      // a report is queued: the version is refused
  EXPECT_EQ(props_QueueUpdateReport(), KST_OK);  // and so is a change
  // The sender gives KST_OK for a dropped package too, so only the queue's content shows what was
  // refused.
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"FullProps"});

  // A newer full report replaces the queued one.
  machine.text[L"computer"] = L"HOST2";
  ASSERT_EQ(props_Collect(), KST_OK);
  ASSERT_EQ(props_QueueReport(1), KST_OK);
  ASSERT_EQ(QueueTypes(), std::vector<std::wstring>{L"FullProps"});
  std::wstring name;
  const std::string sent = FileOf(Queued(L"FullProps"), &name);
  // The file now holds HOST2, so equal bytes prove that the queued record is the new one and not
  // the first report.
  EXPECT_EQ(sent, props_ReportBuffer(ReadFile(Path("FullProps.ini"))));
  EXPECT_NE(ReadFile(Path("FullProps.ini")).find("ComputerName=HOST2"), std::string::npos);
}

TEST_F(PropsAgentTest, RequestAnswerFollowsTheVersionAndTheBroughtForwardFlag) {
  now = kJan1st2026;
  ASSERT_EQ(props_Collect(), KST_OK);
  // One day later the stamp becomes "20260102000000", which leaves "20260101000000" as the
  // previous version for the rows below.
  now = kJan1st2026 + 86400;
  ASSERT_EQ(props_Collect(), KST_OK);
  struct Case {
    const wchar_t* server;
    bool bForward;
    const wchar_t* sent;
  } cases[] = {
      {L"20260101000000", false, L"IncProps"},   // the previous version
      {L"20260102000000", false, L"IncProps"},   // the current one
      {L"20251231000000", false, L"FullProps"},  // older
      {L"20260101000000", true, L"FullProps"},   // contact brought forward
  };
  for (const Case& c : cases) {
    asspipe_DiscardQueues();
    // Set before the call, because props_AnswerRequest reads the flag through the wiring once and
    // works on that copy.
    bForward = c.bForward;
    EXPECT_EQ(props_AnswerRequest(c.server), KST_OK);
    EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{c.sent}) << c.server << " " << c.bForward;
  }
}

TEST_F(PropsAgentTest, WithoutAPipeTheLocalAddressIsNotFound) {
  // The system section then falls back to the common getter's address.
  auto viaPipe = props_PipeLocalAddress([] { return static_cast<void*>(nullptr); });
  std::string addr = "unchanged";
  EXPECT_EQ(viaPipe(&addr), KST_E_NOT_FOUND);
  // The getter returns before it touches the output when the handle is null, so the caller's text
  // survives.
  EXPECT_EQ(addr, "unchanged");
}

// A plain test without the fixture, whose set-up would supply a lock.
TEST(PropsAgentUnwired, CallsFailAndWriteNothing) {
  // Clears the static wiring explicitly, so the result does not depend on which tests ran before.
  props_SetAgentWiring(PropsAgentWiring());
  EXPECT_EQ(props_Collect(), KST_E_FAIL);
  EXPECT_EQ(props_QueueVersion(), KST_E_FAIL);
  EXPECT_EQ(props_QueueReport(1), KST_E_FAIL);
  EXPECT_EQ(props_QueueUpdateReport(), KST_E_FAIL);
  // With a wiring this call returns KST_OK whatever becomes of the report, so the failure can only
  // come from the missing lock.
  EXPECT_EQ(props_AnswerRequest(L"x"), KST_E_FAIL);
}

}  // namespace
