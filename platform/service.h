// The service manager as a program sees it: status notifications (the notify protocol of the
// service manager, a datagram to $NOTIFY_SOCKET), the control signals that stand for the
// manager's controls (SIGTERM is stop, SIGHUP asks for the current state again), a dispatcher
// that runs the service's main function beside the signal watch, and a helper that runs a
// program with its output captured (to query the manager). No call throws.
// Signals: psvc_BlockControlSignals must run on the first thread before any other thread is
// started, so that every thread inherits the mask and the signals reach only our watch.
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

// True when a service manager started us and listens for notifications ($NOTIFY_SOCKET set).
bool psvc_HasServiceManager();

// Sends one notification ("READY=1\nSTATUS=..."). KST_OK when the manager got it;
// KST_E_FAIL when there is no manager socket or the send failed. Any thread may call.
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
// not run) when no service manager started us.
KstStatus psvc_RunDispatcher(std::function<void()> serviceMain,
                             std::function<void(uint32_t)> control);

// Runs argv[0] (a path, or a name searched on PATH) with argv, without a shell, stdin on
// /dev/null, stdout captured into *out (optional), stderr inherited; waits at most timeoutMs
// (then ends it). *exitCode: its exit status, 128+N when signal N ended it.
// KST_E_NOT_FOUND: no such program; KST_E_TIMEOUT; KST_E_FAIL otherwise.
KstStatus psvc_RunCapture(const std::vector<std::string>& argv, uint32_t timeoutMs,
                          std::string* out, int* exitCode);

// Sends the stop signal (SIGTERM) to process pid, as the service manager does. KST_E_NOT_FOUND
// when there is no such process.
KstStatus psvc_SendStopSignal(int pid);
// Sends the signal of a control: PSVC_CONTROL_STOP is SIGTERM, PSVC_CONTROL_INTERROGATE SIGHUP
// (also what a process gets when its session ends). KST_E_INVALID_ARG for another control.
KstStatus psvc_SendControl(int pid, uint32_t control);

// Test side of the notify protocol: a datagram socket at `path` (replaced when present) on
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
