// The agent itself, whatever way it was entered: agent_Run makes the process's kernel objects,
// runs the ordered start-up, starts the five worker threads and runs the hidden window's loop
// until it is told to stop; then it joins the workers, releases the components and cleans up.
// agent_RequestStop may be called from any thread (the service control, the tray's message 9,
// the end of the session); the rest runs on the thread that called agent_Run.
#pragma once
#include <cstdint>

#include "common/status.h"

void agent_Run(int argc, wchar_t** argv);
KstStatus agent_Startup();
void agent_RequestStop();
void agent_Shutdown();
// The end of a run after the joins: message 3 when the run had started, the components
// released only when every worker ended (bWorkersEnded), then the final clean-up. When a
// worker outlived its wait, whatever it can reach (components, kernel objects, resource
// library, channel) stays, and agent_WorkerOutlived() tells the entry to end the process
// without running the destructors of what that worker still uses.
void agent_EndRun(bool bStarted, bool bWorkersEnded);
bool agent_WorkerOutlived();
void agent_ProcessUIMessages();
void agent_OnDialUp(int32_t found);
// The agent window's procedure (given to agentwnd_Create).
intptr_t agent_WndProc(uint32_t msg, uint32_t wParam);

// Wakes the main loop and the network-message thread to look at their due times again (an
// exchange ended, a contact was brought forward); the main loop alone (a UI message).
void agent_WakeWorkers();
void agent_WakeMainLoop();
// After the stop event was set: wakes the event trigger thread from its semaphore.
void agent_StopEventTrigger();

// The worker threads' bodies.
void agent_MainLoopThread();
void agent_EventTriggerThread();
void agent_NetMessageThread();
void agent_DialUpThread();
void agent_SchedulerThread();

// The waits of the shut-down, in the order of the joins (milliseconds, 0xFFFFFFFF no limit).
struct AgentThreadWait {
  const char* szName;
  uint32_t nWaitMs;
};
