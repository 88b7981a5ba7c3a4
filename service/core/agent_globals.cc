/*
 * Defines the state shared by the service's threads and modules: handles, paths and identity,
 * timing values, flags, locks and lists. Numbers and flags are atomic and can be read without a
 * lock, whereas the strings are plain and have no protection of their own.
 */
#include "service/core/agent_globals.h"

#include "platform/clock.h"

SyncHandle g_hStopEvent;
SyncHandle g_hEventTrigger;
SyncHandle g_hSchedulerEvent;
SyncHandle g_hMainLoopWake;
SyncHandle g_hNetMessageWake;
SyncHandle g_hRasNotifyEvent;
SyncHandle g_hDialUpEvent;
PDylib g_hResModule;

// These four are raw pointers, so unlike the handles above nothing releases them at process exit.
QVWQHANDLE g_hWorkQueue = nullptr;
void* g_hNet = nullptr;
void* g_hHttpServer = nullptr;
void* g_hSpipe = nullptr;

std::wstring g_szInstallDir;
std::wstring g_szUnpackDir;
std::wstring g_szArchiveDir;
std::wstring g_szAgentDBDir;
std::wstring g_szPolicyIniPath;
std::wstring g_szHistoryLogPath;
std::wstring g_szAgentIniPath;
std::wstring g_szPlatform;
std::wstring g_szComputerName;
std::wstring g_szAgentGUID;
std::wstring AgentSoftwareID;

std::atomic<int32_t> g_bEventTriggerEnabled{0};
std::atomic<int32_t> g_nMaxEventsPerTrigger{0};
std::atomic<int32_t> g_nEventTriggerDelayMins{0};
std::atomic<int32_t> g_nCommInterval{0};
std::atomic<int32_t> g_nPolicyInterval{0};
std::atomic<int64_t> g_tNextComm{0};
std::atomic<int64_t> g_tNextPolicy{0};
std::atomic<int32_t> g_bIntervalChanged{0};
std::atomic<int32_t> g_bCommBroughtForward{0};
std::atomic<int32_t> g_bRetryArmed{0};
std::atomic<int32_t> g_nRetryCount{0};
std::atomic<int32_t> g_bNewAgent{0};

std::atomic<int32_t> g_bBusy{0};
std::atomic<int32_t> g_bDialUpSent{0};
std::atomic<bool> g_bRunAsExe{false};
std::atomic<bool> g_bServiceMode{false};
std::atomic<uint32_t> g_dwServiceExitCode{0};

// Recursive, so a function holding one of these can call another that locks it again on the same
// thread.
std::recursive_mutex g_csProps;
std::recursive_mutex g_csSchedQueue;
std::recursive_mutex g_csEvents;

qvSLL2 SendQueue = nullptr;
qvSLL2 PendingTransactions = nullptr;
qvSLL2 PolicyPartList = nullptr;
qvSLL2 TaskPartList = nullptr;
qvSLL2 TaskFileList = nullptr;

// Compare and set are one atomic step, so of several callers only one gets true. The flag stays 1
// until somebody stores 0.
bool agent_TryBeginBusy() {
  int32_t expected = 0;
  return g_bBusy.compare_exchange_strong(expected, 1);
}

int64_t agent_Now() { return pclock_Now(); }
