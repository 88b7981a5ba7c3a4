// Wiring of the event modules to the service: the agent database directory, identity, the
// clock, the trigger settings taken from the agent's policy, the trigger semaphore, the event
// lock and the resource texts.
#pragma once

void agent_WireEvents();
