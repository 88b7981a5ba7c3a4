// One exchange's start and end: asspipe_Communicate begins it (busy flag, next regular time,
// fresh retries), asspipe_OnConnectionClosed reads its result when the pipe reports the
// connection closed (remove, move or keep the sent package; send more at once, arm the
// retries, or set the next contact), and the retry check of the network-message thread.
// Communicate runs on the main loop, dial-up, event trigger and pipe threads; the end runs on
// the pipe's thread. The busy flag is taken with one atomic step.
#pragma once
#include <cstdint>

#include "common/status.h"

// Starts an exchange on the pipe. 0 when the pipe started it (0 or 0x800003E7), else
// KST_E_FAIL: bit 0 of flags clear, or busy without force, or the pipe refused (the pipe then
// reports the closed connection itself, which clears the busy flag again).
KstStatus asspipe_Communicate(void* pipe, int32_t flags, int32_t force, int32_t reschedule);
// The exchange's result code as the pipe reports it with the connection closed. Acts on the
// queue first (the package the exchange carried), then clears the busy flag, then sends more,
// arms the retries or sets the next contact.
void asspipe_OnConnectionClosed(int32_t code);
// The network-message thread's pass: when the retries are armed and one is due, count it and,
// when no exchange runs, start one on the pipe (the retries are not reset by this).
void asspipe_CheckRetry(void* pipe);

// Bit of "EventMask" in the section "SPIPE2000" of the history file: event 2208 was raised.
constexpr int32_t ASSPIPE_EVENT_2208_BIT = 0x08;
