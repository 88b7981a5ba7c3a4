// The service's side of the communication modules (service/comm): the record that connects
// them to the service's globals, log and components, and the pipe calls the core makes
// directly. agent_WireComm runs first in start-up, before any worker thread exists.
#pragma once
#include <cstdint>

#include "common/status.h"

void agent_WireComm();

// The pipe's send-and-receive, option and release, on the handle in g_hSpipe.
KstStatus asspipe_SendAndReceive(void* pipe, uint32_t flags);
KstStatus asspipe_SetOption(void* pipe, uint32_t option, const void* value, uint32_t size);
void asspipe_Release();
// Releases the network object (after the pipe).
void agent_ReleaseNet();
