// The communication modules' context record: what they need from the rest of the service (the
// agent directory, the agent GUID, the one clock, the one random source, the numbered log, the
// lists, schedule values and handles that the service core owns, the hooks into the other
// components) and the modules' own state between calls (CommState). The service installs one
// record at start-up before any worker thread runs; tests install a fresh one per case, which
// is a fresh run: nothing of an earlier case survives. After that every thread reads it
// without a lock, so it must not be replaced while threads run.
//
// The record is installed rather than passed to every call because the secure pipe calls back
// with nothing but the pipe handle (option 8), on its own threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/random.h"
#include "common/status.h"
#include "libs/comn/lists.h"
#include "libs/comn/workqueue.h"
#include "platform/clock.h"

constexpr int COMM_RAND_MAX = KST_RAND_MAX;

struct SpkgPackage;
struct File2SendItem;

// Calls into the service's other components, made by the incoming-package handling and the
// end of an exchange. Until a component exists its hook keeps the default: merges report
// "nothing new" (COMM_NOTHING_NEW), every other hook succeeds and does nothing.
constexpr int32_t COMM_NOTHING_NEW = 1;
struct CommHooks {
  CommHooks();
  std::function<KstStatus(std::wstring_view version)> pfnAnswerPropsRequest;
  std::function<KstStatus()> pfnCollectProps;
  std::function<KstStatus()> pfnQueueUpdateReport;
  std::function<KstStatus(int32_t flags)> pfnQueueEventFiles;
  // Writes event 2208 (message 0x76: the server refused the agent's proof). KST_OK only when
  // the event was written; the default, while no event writer is wired, writes nothing and
  // gives KST_E_NOT_FOUND, so the "raised once" bit stays clear and a later writer still
  // reports the first refusal.
  std::function<KstStatus()> pfnWriteIdentityEvent;
  // 0 when the package brought tasks; *pbReload set when the scheduler must reload anyway.
  std::function<KstStatus(bool* pbReload)> pfnMergeTasks;
  std::function<KstStatus()> pfnBuildTaskFiles;
  std::function<void()> pfnReloadScheduler;
  // 0 when the package brought policies; then pfnPoliciesMerged rebuilds what depends on them.
  std::function<KstStatus()> pfnReceivePolicies;
  std::function<void()> pfnPoliciesMerged;
  std::function<KstStatus(int32_t flags)> pfnEnforcePolicies;
  std::function<KstStatus(SpkgPackage* package)> pfnPackageResponse;
  std::function<KstStatus(std::wstring_view softwareId, std::wstring_view legacy)>
      pfnCheckLegacyProduct;
  // The plugin file is unpacked at `unpackedFile`; the plugin records take it from there.
  std::function<KstStatus(std::wstring_view softwareId, std::wstring_view pluginName,
                          std::wstring_view unpackedFile)>
      pfnPluginDownloaded;
  std::function<KstStatus()> pfnRunAgentUninstall;
  // An exchange ended with the pipe's result code (after its end was handled), and the next
  // contact was brought forward: the service's waiting threads recompute their next wake.
  std::function<void(int32_t code)> pfnExchangeEnded;
  std::function<void()> pfnScheduleChanged;
};

// The modules' own state: what one run keeps between calls. Written by several threads; the
// atomics without a lock, pInExchange under the send queue's lock.
struct CommState {
  // Refusals (0x80120002) since the last exchange that went through.
  std::atomic<int32_t> nRefusedInRow{0};
  // A forced start that found an exchange under way waits here for that exchange's end.
  std::atomic<int32_t> nExchangeWanted{0};
  std::atomic<int64_t> tNextRetry{0};     // when the next retry is due
  std::atomic<int64_t> tCommReplaced{0};  // the contact time a bringing forward replaced
  // The agent's own replacement or removal runs: only an "AgentUninstall" head is sent.
  std::atomic<int32_t> bRemovalPending{0};
  // The record the running exchange carries, or none (asspipe_sendqueue.cc).
  File2SendItem* pInExchange = nullptr;

  // Storage behind an unwired record's pointers, so that it never follows a null pointer.
  struct {
    qvSLL2 sendQueue = nullptr;
    qvSLL2 pending = nullptr;
    std::atomic<int32_t> nCommInterval{0};
    std::atomic<int64_t> tNextComm{0};
    std::atomic<int32_t> bIntervalChanged{0};
    std::atomic<int32_t> bCommBroughtForward{0};
    std::atomic<int32_t> bRetryArmed{0};
    std::atomic<int32_t> nRetryCount{0};
    std::atomic<int32_t> bBusy{0};
    void* hHttpServer = nullptr;
    void* hNet = nullptr;
    QVWQHANDLE hWorkQueue = nullptr;
    void* hSpipe = nullptr;
  } unwired;
};

struct CommContext {
  CommContext();  // every pointer aims at storage of its own, every function has a default

  // This run's state; a copy of the record shares it, a new record starts afresh. First, so
  // that the unwired pointers below can aim into it.
  std::shared_ptr<CommState> pState;

  std::function<std::wstring()> pfnInstallDir;  // the agent directory, "/" form, no final "/"
  std::function<std::wstring()> pfnAgentGuid; // the current agent GUID ("{...}")
  // A numbered message of the resource library with its one argument: `text` for a %ls
  // message, `value` for a %d message (the other is ignored).
  std::function<void(uint32_t nMessage, std::wstring_view text, int32_t value)> pfnInfo;
  std::function<void(uint32_t nMessage, std::wstring_view text, int32_t value)> pfnError;
  // Removes one file (seam for tests of files that cannot be removed).
  std::function<KstStatus(const std::string& path)> pfnDeleteFile;

  // Owned by the service core; the lists are made by its start-up.
  qvSLL2* ppSendQueue;
  qvSLL2* ppPendingTransactions;
  std::atomic<int32_t>* pnCommInterval;
  std::atomic<int64_t>* ptNextComm;
  std::atomic<int32_t>* pbIntervalChanged;
  std::atomic<int32_t>* pbCommBroughtForward;
  std::atomic<int32_t>* pbRetryArmed;
  std::atomic<int32_t>* pnRetryCount;
  std::atomic<int32_t>* pbBusy;
  void** phHttpServer;
  void** phNet;
  QVWQHANDLE* phWorkQueue;
  void** phSpipe;

  // The pipe's send-and-receive (seam for tests) and a pause of the calling thread.
  std::function<KstStatus(void* pipe, uint32_t flags)> pfnSendAndReceive;
  std::function<void(int32_t milliseconds)> pfnSleep;

  CommHooks hooks;
};

// The record in use. Replacing it is allowed only while no other thread uses the modules.
const CommContext& comm_Ctx();
void comm_SetContext(CommContext ctx);

// Short forms of the record's fields.
inline CommState& comm_State() { return *comm_Ctx().pState; }
// The one clock of platform/clock.h, which tests set through its seam.
inline int64_t comm_Now() { return pclock_Now(); }
// The one random source of common/random.h, which tests set through its seam.
inline int comm_Rand() { return kst_Rand(); }
inline qvSLL2 comm_SendQueue() { return *comm_Ctx().ppSendQueue; }
inline qvSLL2 comm_PendingTransactions() { return *comm_Ctx().ppPendingTransactions; }
inline void comm_Info(uint32_t n, std::wstring_view text = {}, int32_t value = 0) {
  comm_Ctx().pfnInfo(n, text, value);
}
inline void comm_Error(uint32_t n, std::wstring_view text = {}, int32_t value = 0) {
  comm_Ctx().pfnError(n, text, value);
}
// A path inside the agent directory: the directory + "/" + name; empty while the directory is
// not known (an unwired record), so that nothing is read or written elsewhere.
std::wstring comm_AgentPath(std::wstring_view name);

// Holds a locked list's lock for a scope.
class CommListLock {
 public:
  explicit CommListLock(qvSLL2 list) : m_list(list) { qvSLL2_Lock(m_list); }
  ~CommListLock() { qvSLL2_LockRelease(m_list); }
  CommListLock(const CommListLock&) = delete;
  CommListLock& operator=(const CommListLock&) = delete;

 private:
  qvSLL2 m_list;
};
