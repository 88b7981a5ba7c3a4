/*
 * Sets the in-process events that the main loop and the network-message thread sleep on, one or
 * both, and passes over an event whose handle is still empty.
 */
#include "service/core/agent_wake.h"

#include "platform/sync.h"
#include "service/core/agent_globals.h"

namespace {
constexpr const char* kSetCannotFail = "an in-process event cannot fail to be set";
}  // namespace

void agent_WakeWorkers() {
  if (g_hMainLoopWake) kst_ignore(sync_SetEvent(g_hMainLoopWake.get()), kSetCannotFail);
  if (g_hNetMessageWake) kst_ignore(sync_SetEvent(g_hNetMessageWake.get()), kSetCannotFail);
}

void agent_WakeMainLoop() {
  if (g_hMainLoopWake) kst_ignore(sync_SetEvent(g_hMainLoopWake.get()), kSetCannotFail);
}
