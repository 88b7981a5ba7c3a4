// The communication schedule's own rules: the randomised, growing retry delay, the retry check
// of the network-message thread, bringing the next contact forward (finished task, server
// ping), the next regular contact after an exchange, and the time texts of the log.
// The schedule values live in the service core (reached through comm_Ctx()); the next retry
// time and the replaced contact time are this module's (CommState). All are atomics written
// without a lock by several threads, as the service's timing allows: a late read only shifts a
// contact by one check.
#pragma once
#include <cstdint>
#include <string>

// The longest retry delay. The growing part (6/5)^(n + 20) passes a 32-bit second count after
// about 100 retries; without a cap the retries would stop.
constexpr int64_t ASSPIPE_MAX_RETRY_DELAY = 24 * 60 * 60;
// A finished task brings a contact more than this far away to now + this.
constexpr int64_t ASSPIPE_TASK_CONTACT_DELAY = 300;
// The GUID part used when the agent GUID has no leading hexadecimal group.
constexpr uint32_t ASSPIPE_DEFAULT_GUID_GROUP = 0x12345678u;

// When the next retry is due (seconds since 1970).
int64_t asspipe_NextRetryTime();

// Draws the next delay for the current retry count, adds it to the next retry time and writes the
// trace line. Gives the delay in seconds (0..ASSPIPE_MAX_RETRY_DELAY).
int64_t asspipe_NextRetryDelay();
// 1 when the next retry time has come (the next delay is then already added), else 0.
int32_t asspipe_IsRetryDue();
// A communication start: disarms the retries, count 0, next retry time = now + the first delay.
void asspipe_ResetRetries();

// The first hexadecimal group of a GUID text after its "{" (at most 8 digits), or
// ASSPIPE_DEFAULT_GUID_GROUP when there is none.
uint32_t asspipe_GuidFirstGroup(const std::wstring& guid);
// Seeds the process generator with (now / 2) + (G / 2), G from the agent GUID.
void asspipe_SeedFromAgentGuid();
// rand() * range / 32767, cut toward zero (0..range for range >= 0).
int64_t asspipe_RandomPart(int64_t range);

// Moves the next contact to tNew, keeping the replaced time (one interval later when it is not
// after tNew), and notes that it was brought forward.
void asspipe_BringCommForward(int64_t tNew);
// A finished task: only when the next contact is more than 300 s away. True when moved.
bool asspipe_BringForwardAfterTask();
// A server ping with its "AgentPingRandInterval" R: reseeds, then brings the contact to now + a
// random part of R. Gives that delay.
int64_t asspipe_BringForwardForPing(int32_t nRandInterval);
// The next regular contact after an exchange that neither armed retries nor started another:
// back to the replaced time after a bringing forward, a random point of one interval after the
// interval changed, else one interval from now.
void asspipe_SetNextRegularContact();

// "hh:mm:ss yyyy" in local time followed by a line break (messages 0x1D and 0x1E).
std::wstring asspipe_FormatTimeText(int64_t t);
