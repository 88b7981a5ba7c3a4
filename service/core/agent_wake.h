// Waking the workers that sleep on their wake events: the main loop and the network-message
// thread look at their due times again (an exchange ended, a contact was brought forward, a
// UI message arrived). Callable from any thread; nothing happens before the events exist.
#pragma once

void agent_WakeWorkers();
void agent_WakeMainLoop();
