// The agent's own replacement and removal: the removal-pending state (only the "AgentUninstall"
// notice leaves the agent then), the notice itself, and the agent's uninstall command run on
// the server's "AgentUninstResponse".
#pragma once
#include <string>

#include "common/status.h"
#include "platform/process.h"

// Sets AgentRemovalPending for the rest of the run: the send queue sends nothing but the notice.
void deploy_SetAgentRemovalPending();

// Puts the "AgentUninstall" notice first in the send queue and, when no exchange runs, starts
// one at once. 0, KST_E_FAIL without a record, or the exchange's start result.
KstStatus deploy_RequestAgentUninstall();

// Takes the agent's record out of the plugin list and runs its uninstall command in a session
// (and, in service mode, a service-manager scope) of its own, so that the service's stop does
// not end it. Nothing happens without the agent's record. Always 0.
KstStatus deploy_RunAgentUninstall();

// Starts a command that must outlive the service's stop: in a session of its own, through the
// context's detaching wrapper (the service manager's scope); when the wrapper cannot be
// started, the command alone.
KstStatus deploy_StartDetached(const std::wstring& cmdline, PProcess* out);
