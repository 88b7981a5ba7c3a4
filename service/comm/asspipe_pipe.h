// Set-up of the three objects every exchange runs on: the work queue, the network object and
// the secure pipe with its options (site list, callback, context, listener, GUID, keys).
// Called on the start-up thread before any worker runs; the handles live in the service core
// (comm_Ctx().phWorkQueue, phNet, phSpipe) and are released by its shut-down.
#pragma once
#include <string>

#include "common/status.h"

// Work queue with its option 0 = 3 (threads), started. 0 or KST_E_FAIL (nothing left made).
KstStatus agent_CreateWorkQueue();
// The network object on the work queue; error message 0x56 on failure.
KstStatus agent_CreateNet();
// The pipe with every option, Agent.ini's network settings (option 2) among them when the file
// is there; each failure writes its error-log text and error message 0x57, releases what it
// made and gives KST_E_FAIL (a refused Agent.ini is only logged: the defaults hold).
KstStatus asspipe_Init();
// A new agent GUID for an existing pipe (option 0x40). KST_OK when there is no pipe yet.
KstStatus asspipe_SetAgentGuid(const std::wstring& guid);
// Hands the text of Agent.ini to the pipe (option 2); nothing when the file cannot be read.
void asspipe_ReloadAgentConfig();
