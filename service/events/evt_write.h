// The agent's own event files ("evt") in AgentDB/Event: evt_WriteEvent and the events the
// agent raises. Any thread may call.
#pragma once
#include <cstdint>

#include "common/status.h"

// Writes one event file (libs/evtinf/evtinf.h) with the agent's GUID and plugin version.
// Parameters and description: null fails, "" is accepted. KST_OK or KST_E_FAIL.
KstStatus evt_WriteEvent(const wchar_t* parameters, int32_t nEventId, const wchar_t* description,
                         int32_t nSeverity);

// Event 2208: the server or the agent could not prove its identity (message 0x76 with the
// computer name), severity 1, empty parameters.
KstStatus evt_WriteIdentityEvent();
