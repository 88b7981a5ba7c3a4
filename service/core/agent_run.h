// The agent itself, whatever way it was entered: agent_Run makes the process's kernel objects,
// runs the ordered start-up, starts the five worker threads and runs the hidden window's loop
// until it is told to stop; then it joins the workers, releases the components and cleans up.
// agent_RequestStop may be called from any thread (the service control, the tray's message 9,
// the end of the session); the rest runs on the thread that called agent_Run.
// The run calls nothing of the entry that started it: what it must tell that entry comes in
// as an argument, so the service control and the run do not call each other.
#pragma once

#include "common/status.h"

// Tells the service manager that start-up succeeded; false when the manager did not take it.
using AgentReportRunning = bool (*)();

// `pfnReportRunning` is called once start-up succeeded; nullptr where no service manager
// listens (the 95 family's plain start, -runasexe).
void agent_Run(int argc, wchar_t** argv, AgentReportRunning pfnReportRunning);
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
