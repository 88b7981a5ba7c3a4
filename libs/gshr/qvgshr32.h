// qvgshr32: the channel of numbered messages between the agent service and its user
// interfaces (the tray program, kstctl). The service listens on the endpoint "qvgshr32" of the
// runtime directory; each message is a number and at most GSHR_MAX_DATA bytes of data, copied
// to the receiver, taken once.
// - UI -> service: SendMessageToAgentService delivers one message and returns once the service
//   has queued it (nonzero) or refused it (0); the answer leaves before the service is told of
//   the message, and closing the channel waits for it, so one that ends the service (a stop)
//   is still answered. Numbers 5, 9, 11 and 12 are taken only from root
//   or the service's own account; the service queues at most GSHR_MAX_QUEUED messages.
// - Service -> UI: SendMessageToAgentUI puts the message in every connected UI's queue and
//   returns; a writer per UI sends it. A UI that falls behind loses its oldest log lines (they
//   are counted), and one that takes nothing for several seconds is dropped. The last
//   GSHR_BACKLOG_LINES log lines (number 0) are kept and queued for each UI when it connects.
// - Connections are capped per account, with room kept for root and the service's account; a
//   refused connection is told why (gshr_LastFailure on the UI side).
// Service data and UI-bound text are wide (UTF-16LE on the wire). Any thread may call any
// function; one process is either the service (gshr_ServiceOpen) or a UI, or both in tests.
#pragma once
#include <cstdint>
#include <cwchar>

#include "common/status.h"

constexpr uint32_t GSHR_MAX_DATA = 10000;       // bytes of one message's data
constexpr uint32_t GSHR_MAX_QUEUED = 256;       // messages waiting for the service
constexpr uint32_t GSHR_BACKLOG_LINES = 200;    // log lines kept for UIs that connect later
constexpr const char* GSHR_ENDPOINT_NAME = "qvgshr32";

// ---- Service side -----------------------------------------------------------------------------

// Starts listening. KST_E_EXISTS when another service listens; KST_OK when this process
// already does. Until it is called the service-side calls below take and send nothing.
KstStatus gshr_ServiceOpen();
// Stops listening, drops every UI and every queued message, and joins the channel's threads.
void gshr_ServiceClose();

// fn (may be null) is called on the channel's thread after each message was queued, so the
// service can wait for messages instead of polling for them. It must not block.
void gshr_ServiceSetMessageNotify(void (*fn)());

// A message the service did not take because the sender's account may not send it (numbers 5,
// 9, 11 and 12 from an account other than root or the service's own).
struct GshrRefusal {
  uint32_t nNumber = 0;
  uint32_t nUid = 0;      // the sender's account, as the system vouches for it
  int nPid = 0;           // the sender's process
  uint64_t nSkipped = 0;  // refusals since the previous call that were not reported one by one
};
// fn (may be null) is told of such refusals on the channel's thread with no lock held, at most
// once per GSHR_REFUSAL_REPORT_MS (the rest are counted into the next report), so a flood of
// refused messages cannot flood the service's log. It must not block.
constexpr uint32_t GSHR_REFUSAL_REPORT_MS = 1000;
void gshr_ServiceSetRefusalNotify(void (*fn)(const GshrRefusal& refusal));

// Takes the oldest queued message: *number, its data into data (room *size bytes; a longer
// message is cut to the room) and *size = the bytes copied; *morePending = 1 when another
// message waits, else 0. Nonzero when a message was taken; 0 (nothing written) when none.
int AgentServiceGetMessage(uint32_t* number, void* data, uint32_t* size, int* morePending);
// The same, with the sender's account as the system vouches for it (*senderUid, when given).
int AgentServiceGetMessageFrom(uint32_t* number, void* data, uint32_t* size, int* morePending,
                               uint32_t* senderUid);
// How many user interfaces are connected now (those that asked for the service's messages).
uint32_t gshr_ServiceCountUis();

// Sends a message to every connected UI: `nChars` wide characters of `text` (the terminator
// counted when the caller counts it). Text beyond GSHR_MAX_DATA bytes is cut. Nonzero when the
// message was accepted (also with no UI connected); 0 when the channel is not open.
int SendMessageToAgentUI(uint32_t number, const wchar_t* text, uint32_t nChars);

// Counters of the open channel since gshr_ServiceOpen (all zero while it is closed).
struct GshrServiceStats {
  uint64_t nRefusedConnections = 0;  // turned away by the per-account caps
  uint64_t nDroppedLines = 0;        // UI-bound frames dropped from UIs that fell behind
  uint64_t nRefusedMessages = 0;     // not taken: the sender's account may not send them
};
GshrServiceStats gshr_ServiceGetStats();

// ---- UI side ----------------------------------------------------------------------------------

// Delivers one message with `size` bytes of `data` (8-bit text as a rule). Nonzero when the
// service queued it; 0 when no service listens, it refused the message, or size is too large.
int SendMessageToAgentService(uint32_t number, const char* data, uint32_t size);

// Takes the next message from the service without waiting: *number, the text into buffer
// (room *sizeChars wide characters; longer text is cut and ends with a terminator), *sizeChars
// = the characters delivered (the sender's count), *morePending = 1 when another waits.
// Connects to the service on first use and again after it went away. Nonzero when a message
// was delivered.
int AgentUIGetMessage(uint32_t* number, wchar_t* buffer, uint32_t* sizeChars, int* morePending);

// Waits at most timeoutMs until a message from the service is there. Nonzero when one is.
int AgentUIWaitMessage(uint32_t timeoutMs);

// Whether this UI is connected to a service now (it connects when not).
int AgentUIIsConnected();

// Drops the UI's connection and every message not yet taken.
void AgentUIDisconnect();

// Why the calling thread's last SendMessageToAgentService, or the last connection attempt of
// the UI calls above made on this thread, failed; GSHR_FAIL_NONE after a success.
enum GshrFailure : uint32_t {
  GSHR_FAIL_NONE = 0,
  GSHR_FAIL_NO_SERVICE,      // nobody listens, or the connection broke
  GSHR_FAIL_NOT_TAKEN,       // the service answered that it did not queue the message
  GSHR_FAIL_TOO_MANY,        // the service refused the connection: too many from this account
  GSHR_FAIL_NO_ANSWER,       // the service did not answer in time
  GSHR_FAIL_INVALID,         // the caller's arguments (size too large, reserved number)
};
GshrFailure gshr_LastFailure();
