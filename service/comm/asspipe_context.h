// What the communication modules need from the rest of the service, gathered in one record:
// the agent directory, the agent GUID, the clock, the process's random generator, the numbered
// log, and the lists, schedule values and handles that the service core owns. The service sets
// it once at start-up before any worker thread runs; tests set their own. After that every
// thread reads it without a lock, so it must not be replaced while threads run.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "libs/comn/lists.h"
#include "libs/comn/workqueue.h"

constexpr int COMM_RAND_MAX = 32767;

struct SpkgPackage;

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
  // Event 2208: the server or the agent could not prove its identity (message 0x76).
  std::function<void()> pfnRaiseIdentityEvent;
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

struct CommContext {
  CommContext();  // every pointer aims at storage of its own, every function has a default

  std::function<std::wstring()> pfnInstallDir;  // the agent directory, "/" form, no final "/"
  std::function<std::wstring()> pfnAgentGuid; // the current agent GUID ("{...}")
  std::function<int64_t()> pfnNow;            // seconds since 1970
  std::function<int()> pfnRand;               // the process generator: 0..COMM_RAND_MAX
  std::function<void(uint32_t)> pfnSrand;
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
inline int64_t comm_Now() { return comm_Ctx().pfnNow(); }
inline int comm_Rand() { return comm_Ctx().pfnRand(); }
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
