// The policy enforcement cycle: every product whose merged policy says "EnforcePolicy" gets its
// plugin's policy call; after a new policy the agent's own settings are taken over from what its
// own plugin wrote into Agent.ini. Runs on the timer, before each regular contact, on request
// (tray or kstctl message 8) and after a package that changed the agent's settings.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// One cycle; bNewPolicy 1 after a package with new settings. Always 0.
KstStatus policy_Enforce(int32_t bNewPolicy);
// Runs a cycle when the policy timer is due and sets it one period on. 1 when a cycle ran.
int32_t policy_CheckTimer();

// The time text of the timer's log line: "HH:MM:SS YYYY\n" in local time.
std::wstring policy_TimerText(int64_t t);
// The check-in interval a policy may set: 1 s to one day; the policy timer's period: at
// least 1 s (0 would mean no contact, or the default period, not what the policy asked). Values outside are clamped in Agent.ini (and logged) before they are taken over.
constexpr int32_t POLICY_MIN_INTERVAL = 1;
constexpr int32_t POLICY_MAX_COMM_INTERVAL = 86400;
void policy_ClampAgentIntervals();
