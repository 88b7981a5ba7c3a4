// The service manager as a program sees it: status notifications (the notify protocol of the
// service manager, a datagram to $NOTIFY_SOCKET), the control signals that stand for the
// manager's controls (SIGTERM is stop, SIGHUP asks for the current state again), a dispatcher
// that runs the service's main function beside the signal watch, and a helper that runs a
// program with its output captured (to query the manager). No call throws.
// Signals: psvc_BlockControlSignals must run on the first thread before any other thread is
// started, so that every thread inherits the mask and the signals reach only our watch.
//
// Windows: the service control manager. A notification is read for the status it stands for
// (psvc_ParseNotify) and reported with SetServiceStatus; the dispatcher is
// StartServiceCtrlDispatcherW, whose handler hands each control to `control` on the
// dispatcher's thread; the control signals are the console's control events (Ctrl+C, Ctrl+Break,
// closing: stop; log-off, shut-down: interrogate) and the events that psvc_SendControl sets for
// a process (one watch per process: a second gets KST_E_EXISTS); blocking signals does
// nothing. The notify listener is POSIX only. The manager's records of services (install,
// remove, start, stop, query) are in platform/svcmgr.h.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/handle.h"

// Controls, with the numbers the service's control handler knows.
constexpr uint32_t PSVC_CONTROL_STOP = 1;
constexpr uint32_t PSVC_CONTROL_INTERROGATE = 4;

// Service states and the stop control as the service manager counts them.
constexpr uint32_t PSVC_STATE_STOPPED = 1;
constexpr uint32_t PSVC_STATE_START_PENDING = 2;
constexpr uint32_t PSVC_STATE_STOP_PENDING = 3;
constexpr uint32_t PSVC_STATE_RUNNING = 4;
constexpr uint32_t PSVC_ACCEPT_STOP = 1;

// One status report, with the fields of the Windows service status.
struct PSvcStatus {
  uint32_t nState = 0;
  uint32_t nControlsAccepted = 0;
  uint32_t nWin32ExitCode = 0;
  uint32_t nCheckPoint = 0;
  uint32_t nWaitHint = 0;  // milliseconds
};

// The report a notification stands for: READY=1 is running, STOPPING=1 stop-pending,
// EXTEND_TIMEOUT_USEC the wait hint, and "STATUS=<word> state=<n> checkpoint=<n> wait=<n>
// exit=<n>" the fields it names (they win). Stop is accepted in every state but start-pending
// and stopped. KST_E_INVALID_ARG (and *out cleared) when the text names no state.
KstStatus psvc_ParseNotify(const std::string& text, PSvcStatus* out);

// True when a service manager started us and listens for notifications ($NOTIFY_SOCKET set;
// Windows: while the dispatcher runs the service's main function).
bool psvc_HasServiceManager();

// Sends one notification ("READY=1\nSTATUS=..."). KST_OK when the manager got it;
// KST_E_FAIL when there is no manager socket or the send failed (Windows: no service runs
// under the dispatcher, or the manager refused the status; KST_E_INVALID_ARG for a text that
// names no state). Any thread may call.
KstStatus psvc_Notify(const std::string& text);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in threads it starts later).
KstStatus psvc_BlockControlSignals();

// A thread that turns the control signals into calls of fn(control): SIGTERM and SIGINT give
// PSVC_CONTROL_STOP, SIGHUP PSVC_CONTROL_INTERROGATE. fn runs on the watch's thread, never in a
// signal handler. Destroying the watch stops and joins its thread.
struct PSvcSignalWatchState;
struct PSvcSignalWatch {
  std::unique_ptr<PSvcSignalWatchState> pState;
  PSvcSignalWatch();
  PSvcSignalWatch(PSvcSignalWatch&&) noexcept;
  PSvcSignalWatch& operator=(PSvcSignalWatch&&) noexcept;
  ~PSvcSignalWatch();
};
// Blocks the signals in the calling thread first (see above). *out holds no watch on failure.
KstStatus psvc_StartSignalWatch(std::function<void(uint32_t)> fn, PSvcSignalWatch* out);
void psvc_StopSignalWatch(PSvcSignalWatch* watch);

// The dispatcher: runs serviceMain on a new thread and, on the calling thread, hands every
// control signal to control until serviceMain has returned. KST_E_FAIL at once (serviceMain
// not run) when no service manager started us. Windows: the service manager's controls (the
// process is one service of its own, so no name is needed); serviceMain runs on the thread the
// manager makes for it, and reports the stopped state itself before it returns.
KstStatus psvc_RunDispatcher(std::function<void()> serviceMain,
                             std::function<void(uint32_t)> control);

// Runs argv[0] (a path, or a name searched on PATH) with argv, without a shell, stdin on
// /dev/null, stdout captured into *out (optional), stderr inherited; waits at most timeoutMs
// (then ends it). *exitCode: its exit status, 128+N when signal N ended it. Windows: the
// command line is made by the system's quoting rules (pproc_BuildCommandLine).
// KST_E_NOT_FOUND: no such program; KST_E_TIMEOUT; KST_E_FAIL otherwise.
KstStatus psvc_RunCapture(const std::vector<std::string>& argv, uint32_t timeoutMs,
                          std::string* out, int* exitCode);

// Sends the stop signal (SIGTERM) to process pid, as the service manager does. KST_E_NOT_FOUND
// when there is no such process (Windows: also when the process has no signal watch).
KstStatus psvc_SendStopSignal(int pid);
// Sends the signal of a control: PSVC_CONTROL_STOP is SIGTERM, PSVC_CONTROL_INTERROGATE SIGHUP
// (also what a process gets when its session ends). KST_E_INVALID_ARG for another control.
KstStatus psvc_SendControl(int pid, uint32_t control);

// Test side of the notify protocol (POSIX only): a datagram socket at `path` (replaced when present) on
// which notifications arrive, and a receive with a time-out (KST_E_TIMEOUT when none came).
struct PSvcNotifyListener {
  PHandle h;
  std::string path;
  PSvcNotifyListener() = default;
  PSvcNotifyListener(PSvcNotifyListener&& o) noexcept;
  PSvcNotifyListener& operator=(PSvcNotifyListener&& o) noexcept;
  PSvcNotifyListener(const PSvcNotifyListener&) = delete;
  PSvcNotifyListener& operator=(const PSvcNotifyListener&) = delete;
  ~PSvcNotifyListener();
};
KstStatus psvc_NotifyListen(const std::string& path, PSvcNotifyListener* out);
KstStatus psvc_NotifyReceive(PSvcNotifyListener& listener, uint32_t timeoutMs, std::string* text);
