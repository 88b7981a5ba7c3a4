// The five worker threads' bodies, started by the run and ended by its stop event. What a
// worker needs from the run comes in as an argument (the main loop's stop request), so the
// threads never call back into the run.
#pragma once

// `pfnRequestStop` is what a tray stop request (UI message 9) calls.
void agent_MainLoopThread(void (*pfnRequestStop)());
void agent_EventTriggerThread();
void agent_NetMessageThread();
void agent_DialUpThread();
void agent_SchedulerThread();

// After the stop event was set: wakes the event trigger thread from its semaphore.
void agent_StopEventTrigger();
