// The agent's process-wide state, under the names the rest of the service uses: kernel objects,
// directories and identity, the communication and policy schedule, the shared flags, the three
// locks and the five locked lists. Strings and handles are set on the start-up thread before any
// worker starts and only read afterwards; every flag or time that threads share without a lock
// is std::atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "libs/comn/lists.h"
#include "libs/comn/workqueue.h"
#include "platform/dylib.h"
#include "platform/sync.h"

// ---- Kernel objects ----------------------------------------------------------------------------
extern SyncHandle g_hStopEvent;        // manual reset; every worker waits on it
extern SyncHandle g_hEventTrigger;     // named semaphore "KstEventTrigger", maximum 999,999
extern SyncHandle g_hSchedulerEvent;   // manual reset, set by the scheduler tick
// Auto-reset, set when the main loop or the network-message thread must look again before its
// next due time (a UI message, an exchange's end, a contact brought forward). Made once, never
// closed, so a late signal from another thread never meets a closed object.
extern SyncHandle g_hMainLoopWake;
extern SyncHandle g_hNetMessageWake;
extern SyncHandle g_hRasNotifyEvent;   // made by the dial-up thread (notification mode only)
extern SyncHandle g_hDialUpEvent;      // named manual event "QRVAgentDialUpDetectedEvent"
extern PDylib g_hResModule;            // agentres.so

// ---- Components made at start-up (owned by the later components' modules) ---------------------
extern QVWQHANDLE g_hWorkQueue;
extern void* g_hNet;
extern void* g_hHttpServer;
extern void* g_hSpipe;

// ---- Directories and identity ------------------------------------------------------------------
extern std::wstring g_szInstallDir;     // the program's directory, no trailing "/"
extern std::wstring g_szUnpackDir;      // <install>/AgUnpack
extern std::wstring g_szArchiveDir;     // <install>/AgArchv
extern std::wstring g_szAgentDBDir;     // <install>/AgentDB
extern std::wstring g_szPolicyIniPath;  // AgentDB/Policy/Policy.ini
extern std::wstring g_szHistoryLogPath; // <install>/history.log
extern std::wstring g_szAgentIniPath;   // <install>/Agent.ini
extern std::wstring g_szPlatform;       // "name:major:minor:sp"
extern std::wstring g_szComputerName;
extern std::wstring g_szAgentGUID;
extern std::wstring AgentSoftwareID;

// ---- Configuration values and the schedule ----------------------------------------------------
extern std::atomic<int32_t> g_bEventTriggerEnabled;
extern std::atomic<int32_t> g_nMaxEventsPerTrigger;
extern std::atomic<int32_t> g_nEventTriggerDelayMins;
extern std::atomic<int32_t> g_nCommInterval;     // seconds; 0 or less: no periodic contact
extern std::atomic<int32_t> g_nPolicyInterval;   // seconds
extern std::atomic<int64_t> g_tNextComm;         // seconds since 1970
extern std::atomic<int64_t> g_tNextPolicy;
extern std::atomic<int32_t> g_bIntervalChanged;
extern std::atomic<int32_t> g_bCommBroughtForward;
extern std::atomic<int32_t> g_bRetryArmed;
extern std::atomic<int32_t> g_nRetryCount;
extern std::atomic<int32_t> g_bNewAgent;

// ---- Shared flags ------------------------------------------------------------------------------
extern std::atomic<int32_t> g_bBusy;        // 1 while a server exchange is under way
extern std::atomic<int32_t> g_bDialUpSent;  // a dial-up communication was started
extern std::atomic<bool> g_bRunAsExe;       // plain program: no status reports, no event log
extern std::atomic<bool> g_bServiceMode;    // entered by the service manager (service_Main)
extern std::atomic<uint32_t> g_dwServiceExitCode;

// Sets g_bBusy when it is clear, in one step; true when this caller set it.
bool agent_TryBeginBusy();

// ---- Locks (critical sections are re-entrant) -------------------------------------------------
// Order: g_csProps before the plugin list's lock.
extern std::recursive_mutex g_csProps;       // property files
extern std::recursive_mutex g_csSchedQueue;  // the scheduler's run queue
extern std::recursive_mutex g_csEvents;      // event files

// ---- Locked lists ------------------------------------------------------------------------------
extern qvSLL2 SendQueue;
extern qvSLL2 PendingTransactions;
extern qvSLL2 PolicyPartList;
extern qvSLL2 TaskPartList;
extern qvSLL2 TaskFileList;

// The current time in seconds since 1970: the one clock of platform/clock.h (pclock_Now), which
// tests set through its seam.
int64_t agent_Now();
