// Test fixture of the event modules: the communication fixture's agent directory and send
// queue, with the event modules wired to AgentDB of it, an in-process trigger semaphore and a
// runtime directory of its own. Header-only; tests include it.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/sync.h"
#include "service/comm/comm_test_env.h"
#include "service/events/evt_context.h"
#include "service/testsupport/test_env.h"

// Gives event tests a folder to fill, an in-process semaphore and settings they can change, all
// reached by the event modules through one EvtContext. A test writes files with PutEvent or
// PutEvents, releases trigger counts itself, runs a collection or a trigger pass, then inspects
// the result through Packages and TriggerCount. The context points into the fixture, so it is
// installed after the base set-up and replaced before the base tear-down.
struct EvtTestPackage {
  int32_t bFromEventTrigger = 0;
  std::vector<std::wstring> names;  // the items' names, in list order
  std::vector<std::string> data;    // the items' bytes
};

class EvtTestEnv : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    std::filesystem::create_directories(dir / "run");
    test_SetEnv("KST_RUNTIME_DIR", (dir / "run").c_str());
    eventDir = dir / "AgentDB" / "Event";
    std::filesystem::create_directories(eventDir);
    // Starts at zero: writing a "tef" file adds no count, so a test that needs one must release
    // it.
    ASSERT_EQ(sync_CreateSemaphore(0, 999999, &trigger), KST_OK);
    EvtContext c;
    c.pfnAgentDBDir = [this] { return text_Utf8ToWide((dir / "AgentDB").string()); };
    c.pfnAgentGuid = [this] { return guid; };
    c.pfnAgentVersion = [] { return std::wstring(L"2.0.0.0"); };
    c.pfnComputerName = [] { return std::wstring(L"HOST1"); };
    c.pfnMessageText = [](uint32_t n) { return n == 0x76 ? std::wstring(L"Computer %ls: no proof.") : std::wstring(); };
    c.pfnNow = [this] { return now.load(); };
    c.pbTriggerEnabled = &bTriggerEnabled;
    c.pnMaxEventsPerTrigger = &nMaxPerTrigger;
    c.pnTriggerDelayMins = &nDelayMins;
    c.pfnTriggerSemaphore = [this] { return trigger.get(); };
    evt_SetContext(std::move(c));
  }
  void TearDown() override {
    evt_SetContext(EvtContext());
    test_UnsetEnv("KST_RUNTIME_DIR");
    CommTestEnv::TearDown();
  }

  // A plain 8-bit event file as another program writes it.
  std::filesystem::path PutEvent(const std::string& name, const std::string& extra = "") const {
    const std::filesystem::path p = eventDir / name;
    // The extra text lands inside [General], so "EventSent=1\r\n" becomes a key there; it must
    // bring its own line end. The name in Parameters makes files of different names differ in
    // content.
    std::ofstream(p, std::ios::binary) << "[General]\r\nAppID=13\r\nEventID=100\r\n" << extra
                                       << "[AppStandardMIB]\r\nParameters=" << name << "\r\n";
    return p;
  }
  void PutEvents(const char* ext, int n, int first = 0) const {
    // Names carry i + 1 in hexadecimal: first = 1000 and n = 10 give qrv3E9 to qrv3F2.
    for (int i = first; i < first + n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "qrv%X.%s", i + 1, ext);
      PutEvent(name);
    }
  }
  std::vector<EvtTestPackage> Packages() const {
    std::vector<EvtTestPackage> out;
    // Everything is copied under the lock, so the result stays valid after the queue is freed.
    CommListLock lock(sendQueue);
    for (void* n = qvSLL2_XGetHead(sendQueue, 0, 0); n; n = qvLL2_XGetNext(n)) {
      auto* p = static_cast<File2SendItem*>(n);
      EvtTestPackage t;
      t.bFromEventTrigger = p->bFromEventTrigger;
      for (void* f = qvSLL_XGetHead(p->pFileList, 0, 0); f; f = qvLL_XGetNext(f)) {
        auto* item = static_cast<File2SendFile*>(f);
        t.names.push_back(item->szName);
        t.data.emplace_back(reinterpret_cast<const char*>(item->pBuffer), item->cbBuffer);
      }
      out.push_back(std::move(t));
    }
    return out;
  }
  // Counts by taking until a zero-timeout wait fails, then gives the same number back; another
  // thread polling in between could find no count.
  uint32_t TriggerCount() const {
    uint32_t n = 0;
    while (sync_Wait(trigger.get(), 0) == SYNC_WAIT_OBJECT_0) ++n;
    if (n) {
      EXPECT_EQ(sync_ReleaseSemaphore(trigger.get(), n), KST_OK);
    }
    return n;
  }
  std::string TraceText() const { return ReadFile((dir / "logs" / "trace.log").string()); }

  std::filesystem::path eventDir;
  SyncHandle trigger;
  std::atomic<int32_t> bTriggerEnabled{0};
  // Zero means no limit, so a trigger pass takes all it can until a test sets a value.
  std::atomic<int32_t> nMaxPerTrigger{0};
  std::atomic<int32_t> nDelayMins{0};
};
