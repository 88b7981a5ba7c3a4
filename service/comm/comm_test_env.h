// Test fixture of the communication modules: a fresh agent directory and registry store under
// a temporary folder, the two locked lists, schedule values, a settable clock and generator,
// and the numbered log lines captured. Header-only; tests include it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/lists.h"
#include "platform/registry.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/testsupport/test_env.h"

// Records built and queued as the service's components build them (the queue reads the rest
// from the package table).
using CommTestPairs = std::vector<std::pair<std::wstring, std::wstring>>;
// Adds the infos, then the files, to a new record and hands it to the queue. The result is the
// queue's own status, so a test can see a refusal: with a FullProps report already waiting,
// CommE2E expects a negative status for IncProps.
inline KstStatus TestQueue(const wchar_t* type, const CommTestPairs& infos,
                           const CommTestPairs& files = {}, bool bFromEventTrigger = false) {
  File2SendItem* p = asspipe_NewFile2SendItem(type);
  if (!p) return KST_E_FAIL;
  bool ok = true;
  // Once one addition fails, ok stays false and the short circuit skips the remaining additions,
  // in this loop and the next.
  for (const auto& [n, v] : infos) ok = ok && kst_succeeded(asspipe_AddInfo(p, n, v));
  for (const auto& [n, path] : files) ok = ok && kst_succeeded(asspipe_AddFile(p, n, path));
  if (!ok) {
    // The record has not reached the queue yet, so it is still this helper's to release. After
    // asspipe_QueuePackage it is not touched here again, whatever the status.
    asspipe_FreeFile2SendItemKeepFiles(p);
    return KST_E_FAIL;
  }
  // Set before queueing, because the record may be read by others as soon as it is in the list.
  p->bFromEventTrigger = bFromEventTrigger ? 1 : 0;
  return asspipe_QueuePackage(p);
}
inline KstStatus TestQueuePropsVersion(std::wstring_view v) {
  return TestQueue(L"PropsVersion", {{L"PropsVersion", std::wstring(v)}});
}
inline KstStatus TestQueuePropsReport(const wchar_t* type, std::string_view propsIni) {
  File2SendItem* p = asspipe_NewFile2SendItem(type);
  if (!p || kst_failed(asspipe_AddBuffer(p, L"Props.ini", propsIni))) {
    asspipe_FreeFile2SendItemKeepFiles(p);
    return KST_E_FAIL;
  }
  return asspipe_QueuePackage(p);
}
inline KstStatus TestQueueEventPackage(const CommTestPairs& files, bool bFromEventTrigger) {
  return TestQueue(L"Event", {}, files, bFromEventTrigger);
}
inline KstStatus TestQueuePackageRequest(std::wstring_view pkg) {
  return TestQueue(L"PackageRequest", {{L"Package", std::wstring(pkg)}});
}
inline KstStatus TestQueueLegacyPreinstallRequest(std::wstring_view sid, std::wstring_view legacy,
                                                  std::wstring_view pkg) {
  return TestQueue(L"LegacyPreinstallRequest", {{L"SoftwareID", std::wstring(sid)},
                                                {L"LegacyPreinstall", std::wstring(legacy)},
                                                {L"Package", std::wstring(pkg)}});
}
inline KstStatus TestQueuePluginDownloadRequest(std::wstring_view sid, std::wstring_view plugin,
                                                std::wstring_view pkg) {
  return TestQueue(L"PluginDownloadRequest", {{L"SoftwareID", std::wstring(sid)},
                                              {L"PluginName", std::wstring(plugin)},
                                              {L"Package", std::wstring(pkg)}});
}
inline KstStatus TestQueueAgentUninstall() { return TestQueue(L"AgentUninstall", {}); }
// Appends a record as it stands, without the duplicate check (queue states the service never
// makes, for the check's own cases).
inline KstStatus TestQueueRaw(File2SendItem* p) {
  if (!p) return KST_E_FAIL;
  qvSLL2_XInsertTail(comm_SendQueue(), p);
  return KST_OK;
}

// One captured call of the context's info or error callback. Tests find a line by nMessage and
// then compare its text or value.
struct CommLogLine {
  uint32_t nMessage;
  std::wstring text;
  int32_t value;
};

// SetUp points the communication context at this object's own fields, so the modules work on them
// directly and a test can preset or read them. A derived fixture calls this SetUp first and then
// replaces single callbacks, as CommE2E does for the exchange and the sleep.
class CommTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep test processes that run side by side out of each other's
    // folders.
    dir = std::filesystem::temp_directory_path() /
          ("kst-comm-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir / "AgentDB" / "Log");
    // The trace and the error log go to the test's folder, chosen afresh.
    test_SetEnv("KST_LOG_DIR", (dir / "logs").string().c_str());
    end_log_info();
    reg_SetStorePath((dir / "registry.db").string());
    ASSERT_EQ(qvSLL2_Create(&sendQueue), KST_OK);
    ASSERT_EQ(qvSLL2_Create(&pending), KST_OK);

    CommContext c;  // a fresh record: a fresh run, nothing of an earlier case survives
    // The callbacks capture the fixture and read its members when called, so a guid changed after
    // SetUp is the one the modules get.
    c.pfnInstallDir = [this] { return text_Utf8ToWide(dir.string()); };
    c.pfnAgentGuid = [this] { return guid; };
    c.pfnInfo = [this](uint32_t n, std::wstring_view t, int32_t v) {
      std::lock_guard<std::mutex> g(logMu);
      info.push_back({n, std::wstring(t), v});
    };
    c.pfnError = [this](uint32_t n, std::wstring_view t, int32_t v) {
      std::lock_guard<std::mutex> g(logMu);
      errors.push_back({n, std::wstring(t), v});
    };
    c.ppSendQueue = &sendQueue;
    c.ppPendingTransactions = &pending;
    c.pnCommInterval = &nCommInterval;
    c.ptNextComm = &tNextComm;
    c.pbIntervalChanged = &bIntervalChanged;
    c.pbCommBroughtForward = &bCommBroughtForward;
    c.pbRetryArmed = &bRetryArmed;
    c.pnRetryCount = &nRetryCount;
    c.pbBusy = &bBusy;
    c.phHttpServer = &hHttpServer;
    c.phNet = &hNet;
    c.phWorkQueue = &hWorkQueue;
    c.phSpipe = &hSpipe;
    // By default nothing is sent: the call is recorded and exchangeResult is returned, which lets
    // a test choose the outcome of an exchange.
    c.pfnSendAndReceive = [this](void* pipe, uint32_t flags) {
      exchanges.push_back({pipe, flags});
      return exchangeResult;
    };
    // Records the requested wait and returns at once, so tests neither slow down nor depend on
    // timing.
    c.pfnSleep = [this](int32_t ms) { sleeps.push_back(ms); };
    comm_SetContext(std::move(c));
    // Time stands still unless a test changes now. That makes exact checks possible: with an
    // interval of 3600, the next contact can be compared with now + 3600.
    pclock_SetNowSourceForTest(&now);
    // Must be set before the random hooks go in, since they capture nothing and find the fixture
    // through this pointer. TearDown goes the other way round: hooks out first, then the pointer.
    s_pCurrent = this;
    kst_SetRandForTest([] { return s_pCurrent->randValue.load(); },
                       [](uint32_t s) { s_pCurrent->seeds.push_back(s); });
  }

  void TearDown() override {
    // Comes first because emptying the queues needs the lists and the context that the next lines
    // take away.
    asspipe_DiscardQueues();
    qvSLL2_Release(sendQueue);
    qvSLL2_Release(pending);
    // The old context holds pointers to members and lambdas that capture this object, so it must
    // be replaced before the fixture is destroyed.
    comm_SetContext(CommContext());
    pclock_SetNowSourceForTest(nullptr);
    kst_SetRandForTest(nullptr, nullptr);
    s_pCurrent = nullptr;
    reg_SetStorePath("");
    end_log_info();
    test_UnsetEnv("KST_LOG_DIR");
    std::error_code ec;
    // With the error code given, a folder that cannot be removed does not throw and fail the test.
    std::filesystem::remove_all(dir, ec);
  }

  std::string Path(const std::string& name) const { return (dir / name).string(); }
  std::wstring WPath(const std::string& name) const { return text_Utf8ToWide(Path(name)); }
  // Binary mode keeps line ends exactly as given, so contents can be compared byte for byte. The
  // name is relative to the test's folder, whereas ReadFile takes a full path.
  void WriteFile(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The queue's package types, head first.
  std::vector<std::wstring> QueueTypes() const {
    std::vector<std::wstring> out;
    // Held for the whole walk, as another thread may change the list. The types are copied out, so
    // the result stays valid after the lock is gone.
    CommListLock lock(sendQueue);
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n; n = qvLL2_XGetNext(n))
      out.push_back(static_cast<File2SendItem*>(n)->szType);
    return out;
  }
  // Returns the queued record itself, not a copy, so the pointer is good only while that record
  // exists.
  File2SendItem* Head() const { return static_cast<File2SendItem*>(qvSLL2_XGetHead(sendQueue, 0, 0)); }
  std::vector<PendingTransaction> Pending() const {
    std::vector<PendingTransaction> out;
    CommListLock lock(pending);
    for (void* n = qvSLL2_XGetHead(pending, 0, 0); n; n = qvLL2_XGetNext(n))
      out.push_back(*static_cast<PendingTransaction*>(n));
    return out;
  }
  // Searches the info lines alone; captured errors are in their own list.
  bool Logged(uint32_t n) {
    std::lock_guard<std::mutex> g(logMu);
    for (const auto& l : info)
      if (l.nMessage == n) return true;
    return false;
  }

  std::filesystem::path dir;
  std::wstring guid = L"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
  std::atomic<int64_t> now{1'000'000};
  // Zero makes the first retry due at once, while COMM_RAND_MAX puts it at now + 938 in CommE2E.
  std::atomic<int> randValue{0};
  std::vector<uint32_t> seeds;
  // The case that answers the random source's seam (one runs at a time).
  static inline CommTestEnv* s_pCurrent = nullptr;
  std::mutex logMu;  // the pipe's threads log too
  std::vector<CommLogLine> info, errors;
  qvSLL2 sendQueue = nullptr;
  qvSLL2 pending = nullptr;
  std::atomic<int32_t> nCommInterval{3600};
  std::atomic<int64_t> tNextComm{0};
  std::atomic<int32_t> bIntervalChanged{0};
  std::atomic<int32_t> bCommBroughtForward{0};
  std::atomic<int32_t> bRetryArmed{0};
  std::atomic<int32_t> nRetryCount{0};
  std::atomic<int32_t> bBusy{0};
  // TearDown here does not release these handles; a fixture that creates them does so before
  // calling it.
  void* hHttpServer = nullptr;
  void* hNet = nullptr;
  QVWQHANDLE hWorkQueue = nullptr;
  // Gives hSpipe a non-null address to pass around. It is no real pipe, so CommE2E resets hSpipe
  // to null before asspipe_Init.
  int fakePipe = 0;
  void* hSpipe = &fakePipe;
  std::vector<std::pair<void*, uint32_t>> exchanges;  // send-and-receive calls
  KstStatus exchangeResult = KST_OK;
  std::vector<int32_t> sleeps;
};
