// The messages other programs send the service over qvgshr32 (the tray's numbered requests).
// Runs on the main loop's thread. A stop request (message 9) is handed to `pfnRequestStop`,
// which the run gives the main loop, so the messages never call back into the run.
#pragma once

void agent_ProcessUIMessages(void (*pfnRequestStop)());

// Logs a message the channel did not take because its sender's account may not send it (the
// channel's refusal notification, gshr_ServiceSetRefusalNotify: its thread, no lock held).
struct GshrRefusal;
void agent_LogRefusedUIMessage(const GshrRefusal& refusal);
