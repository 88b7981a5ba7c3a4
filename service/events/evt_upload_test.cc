// The collection of event files into packages, the trigger and the recovery.
#include "service/events/evt_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/comn/profile.h"
#include "libs/uaconv/uaconv.h"
#include "service/events/evt_test_env.h"
#include "service/events/evt_write.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;

class EvtUpload : public EvtTestEnv {
 protected:
  std::wstring General(const fs::path& p, const wchar_t* key) const {
    std::wstring v;
    kst_ignore(KstStatus(qrvmcomn_GetProfileStringInBytes(ReadFile(p.string()), L"General", key, &v)), "missing: empty");
    return v;
  }
  size_t Count(const std::vector<EvtTestPackage>& ps, wchar_t first) const {
    size_t n = 0;
    for (const auto& p : ps)
      for (const auto& name : p.names) n += name.size() > 0 && std::wstring(name).find(first) == 0;
    return n;
  }
};

TEST_F(EvtUpload, PacksAtMost99FilesAPackageTefFirstConvertedAndMarked) {
  PutEvents("evt", 240);
  PutEvents("tef", 10, 1000);
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), 10), KST_OK);
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  const auto ps = Packages();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].names.size(), 99u);
  EXPECT_EQ(ps[1].names.size(), 99u);
  EXPECT_EQ(ps[2].names.size(), 52u);
  // The first package holds the ten "tef" files, as ".evt"; each new item went to the head.
  EXPECT_EQ(ps[0].names.back(), L"qrv3E9.evt");
  EXPECT_EQ(TriggerCount(), 0u) << "each collected tef file took one count";
  for (const auto& p : ps) EXPECT_EQ(p.bFromEventTrigger, 0);
  // On disk and in the package: UTF-16LE with its mark and "EventSent" = 1.
  const fs::path any = eventDir / "qrv3E9.tef";
  EXPECT_TRUE(uaconv_HasUtf16Bom(ReadFile(any.string())));
  EXPECT_EQ(General(any, L"EventSent"), L"1");
  EXPECT_EQ(ps[0].data.back(), ReadFile(any.string()));
  // Marked files are never collected again.
  EXPECT_EQ(evt_QueueEventFiles(0), KST_E_FAIL);
  EXPECT_EQ(Packages().size(), 3u);
  // Sending and releasing a package deletes its files.
  EXPECT_EQ(asspipe_RemoveSentHead(), 0) << "nothing sent yet";
  asspipe_DiscardQueues();
  EXPECT_TRUE(fs::exists(any)) << "shut-down keeps the files";
}

TEST_F(EvtUpload, NothingWaitingFails) { EXPECT_EQ(evt_QueueEventFiles(0), KST_E_FAIL); }

TEST_F(EvtUpload, TriggerLimitCountsTefFilesFirstAndOneEvtFile) {
  struct Case {
    int limit, tef, evt;
    size_t wantTef, wantEvt;
  } cases[] = {{10, 4, 20, 4, 6}, {3, 4, 5, 3, 1}, {0, 4, 20, 4, 20}, {1, 0, 5, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    asspipe_DiscardQueues();
    fs::remove_all(eventDir);
    fs::create_directories(eventDir);
    PutEvents("tef", c.tef);
    PutEvents("evt", c.evt, 100);
    nMaxPerTrigger = c.limit;
    ASSERT_EQ(evt_QueueEventFiles(1), KST_OK);
    const auto ps = Packages();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].bFromEventTrigger, 1);
    size_t tef = 0, evt = 0;
    for (int i = 1; i <= c.tef; ++i) tef += General(eventDir / ("qrv" + std::to_string(i) + ".tef"), L"EventSent") == L"1";
    evt = ps[0].names.size() - tef;
    EXPECT_EQ(tef, c.wantTef);
    EXPECT_EQ(evt, c.wantEvt);
  }
  // A regular contact ignores the limit.
  asspipe_DiscardQueues();
  PutEvents("evt", 30, 500);
  nMaxPerTrigger = 2;
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  EXPECT_GE(Packages()[0].names.size(), 30u);
}

TEST_F(EvtUpload, SizeCheckDeletesFilesAbove5000Bytes) {
  for (size_t size : {5000u, 5001u}) {
    const fs::path p = PutEvent("s" + std::to_string(size) + ".evt");
    const size_t have = fs::file_size(p);
    std::ofstream(p, std::ios::app) << std::string(size - have - 2, 'x') << "\r\n";
    ASSERT_EQ(fs::file_size(p), size);
  }
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  const auto ps = Packages();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].names, std::vector<std::wstring>{L"s5000.evt"});
  EXPECT_FALSE(fs::exists(eventDir / "s5001.evt"));
  EXPECT_NE(TraceText().find("s5001.evt failed the size check, deleting evt file"), std::string::npos);
}

// The folder is writable by every account: what is planted there is never followed, read
// through or rewritten, and never blocks the collection.
TEST_F(EvtUpload, LinksFifosAndSecondNamesArePassedOver) {
  const fs::path secret = dir / "secret.ini";
  std::ofstream(secret) << "[General]\r\nPassword=hunter2\r\n";
  fs::create_symlink(secret, eventDir / "link.tef");
  fs::create_hard_link(secret, eventDir / "hard.evt");
  ASSERT_EQ(std::system(("mkfifo '" + (eventDir / "fifo.evt").string() + "'").c_str()), 0);
  PutEvent("plain.evt");
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), 1), KST_OK);
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  const auto ps = Packages();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].names, std::vector<std::wstring>{L"plain.evt"});
  EXPECT_EQ(ReadFile(secret.string()), "[General]\r\nPassword=hunter2\r\n");
  EXPECT_TRUE(fs::is_symlink(eventDir / "link.tef"));
  EXPECT_TRUE(fs::is_fifo(eventDir / "fifo.evt"));
  EXPECT_EQ(TriggerCount(), 1u) << "a refused tef file takes no count";
  EXPECT_NE(TraceText().find("link.tef is not a plain file"), std::string::npos);
}

// The server receives both kinds as ".evt": two files of one name never share a package.
TEST_F(EvtUpload, SameNameOfBothKindsGoesIntoSeparatePackages) {
  PutEvent("qrv1A.tef");
  PutEvent("qrv1A.evt");
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  const auto ps = Packages();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].names, std::vector<std::wstring>{L"qrv1A.evt"});
  EXPECT_EQ(ps[1].names, std::vector<std::wstring>{L"qrv1A.evt"});
  EXPECT_NE(ps[0].data[0], ps[1].data[0]);
}

// A flood fills at most EVT_MAX_QUEUED_PACKAGES packages; the rest stays unmarked on disk and
// is taken once the queue has room again.
TEST_F(EvtUpload, AFloodWaitsOnDiskBeyondTheQueuedPackages) {
  const int total = EVT_FILES_PER_PACKAGE * EVT_MAX_QUEUED_PACKAGES + 50;
  PutEvents("evt", total);
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK) << "full packages were queued; the trigger must send them";
  EXPECT_EQ(Packages().size(), size_t(EVT_MAX_QUEUED_PACKAGES));
  EXPECT_EQ(evt_QueueEventFiles(0), KST_E_FAIL) << "the queue is full: nothing queued";
  EXPECT_EQ(Packages().size(), size_t(EVT_MAX_QUEUED_PACKAGES));
  // The queue is sent and released: the files go, and the rest is collected.
  {
    CommListLock lock(sendQueue);
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n; n = qvLL2_XGetNext(n)) static_cast<File2SendItem*>(n)->bSent = 1;
  }
  while (void* n = qvSLL2_XRemoveHead(sendQueue)) asspipe_FreeFile2SendItem(static_cast<File2SendItem*>(n));
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  const auto ps = Packages();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].names.size(), 50u);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(eventDir), fs::directory_iterator())), 50u);
}

TEST_F(EvtUpload, RecoveryUnmarksLostFilesAndDeletesSentOnes) {
  PutEvent("lost.evt", "EventSent=1\r\n");
  PutEvent("sent.tef", "EventSent=1\r\nDeleteFailed=1\r\n");
  PutEvent("new.evt");
  const std::string fresh = ReadFile((eventDir / "new.evt").string());
  ASSERT_EQ(evt_RecoverEventFiles(), KST_OK);
  EXPECT_EQ(General(eventDir / "lost.evt", L"EventSent"), L"0");
  EXPECT_FALSE(fs::exists(eventDir / "sent.tef"));
  EXPECT_EQ(ReadFile((eventDir / "new.evt").string()), fresh);
  ASSERT_EQ(evt_QueueEventFiles(0), KST_OK);
  EXPECT_EQ(Packages()[0].names.size(), 2u);
}

TEST_F(EvtUpload, TriggerSendsOnceAPassAndWaitsOutItsDelay) {
  PutEvent("a.tef");
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), 1), KST_OK);
  // Disabled: nothing happens, the count stays for the collection.
  EXPECT_EQ(evt_CheckTrigger(), KST_OK);
  EXPECT_TRUE(Packages().empty());
  EXPECT_EQ(TriggerCount(), 1u);

  bTriggerEnabled = 1;
  nDelayMins = 5;
  EXPECT_EQ(evt_CheckTrigger(), KST_OK);
  ASSERT_EQ(Packages().size(), 1u);
  EXPECT_EQ(Packages()[0].bFromEventTrigger, 1);
  ASSERT_EQ(exchanges.size(), 1u) << "a forced exchange";
  EXPECT_EQ(tNextComm.load(), 0) << "the regular contact is not moved";
  EXPECT_EQ(TriggerCount(), 0u);
  EXPECT_NE(TraceText().find("Received event trigger, checking if events to send (CurrCount = 1)"), std::string::npos);

  // Two minutes later a second program's event waits for the delay, traced once.
  PutEvent("b.tef");
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), 1), KST_OK);
  now += 120;
  EXPECT_EQ(evt_CheckTrigger(), KST_E_FAIL);
  now += 60;
  EXPECT_EQ(evt_CheckTrigger(), KST_E_FAIL);
  const std::string trace = TraceText();
  const size_t first = trace.find("Next trigger accept time = ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(trace.find("Next trigger accept time = ", first + 1), std::string::npos);
  EXPECT_EQ(Packages().size(), 1u);
  now += 121;
  bBusy = 0;  // the first exchange has ended
  EXPECT_EQ(evt_CheckTrigger(), KST_OK);
  EXPECT_EQ(Packages().size(), 2u);
  EXPECT_EQ(exchanges.size(), 2u);
  // A count without a file: the collection finds nothing, no exchange starts.
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), 1), KST_OK);
  now += 301;
  bBusy = 0;
  EXPECT_EQ(evt_CheckTrigger(), KST_E_FAIL);
  EXPECT_EQ(exchanges.size(), 2u);
}

// Exactly a package's worth: the last package of the pass stays empty, and the full one
// must still leave at once.
TEST_F(EvtUpload, TriggerSendsAPassThatEndsOnAFullPackage) {
  PutEvents("tef", EVT_FILES_PER_PACKAGE);
  ASSERT_EQ(sync_ReleaseSemaphore(trigger.get(), EVT_FILES_PER_PACKAGE), KST_OK);
  bTriggerEnabled = 1;
  EXPECT_EQ(evt_CheckTrigger(), KST_OK);
  ASSERT_EQ(Packages().size(), 1u);
  EXPECT_EQ(Packages()[0].names.size(), size_t(EVT_FILES_PER_PACKAGE));
  EXPECT_EQ(exchanges.size(), 1u) << "the full package waits for the regular contact";
}

TEST_F(EvtUpload, TriggerTimeText) {
  test_SetEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(evt_FormatTriggerTime(1015687805), L"Sat Mar 09 15:30:05 2002");
  EXPECT_EQ(evt_FormatTriggerTime(1798761600), L"Fri Jan 01 00:00:00 2027");
  test_UnsetEnv("TZ");
  tzset();
}

// The agent's own event 2208, collected and checked as the server checks it.
TEST_F(EvtUpload, IdentityEventIsWrittenWithEmptyParameters) {
  ASSERT_EQ(evt_WriteIdentityEvent(), KST_OK);
  std::vector<fs::path> files{fs::directory_iterator(eventDir), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  const std::string bytes = ReadFile(files[0].string());
  std::wstring v;
  EXPECT_EQ(qrvmcomn_GetProfileStringInBytes(bytes, L"AppStandardMIB", L"Parameters", &v), KST_OK);
  EXPECT_EQ(v, L"");
  EXPECT_EQ(qrvmcomn_GetProfileStringInBytes(bytes, L"QRVStandardMIB", L"LongDescript", &v), KST_OK);
  EXPECT_EQ(v, L"Computer HOST1: no proof.");
  EXPECT_EQ(General(files[0], L"EventID"), L"2208");
  EXPECT_EQ(General(files[0], L"AgentGUID"), guid);
}

}  // namespace
