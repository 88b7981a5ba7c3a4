// Wiring of the task store and the scheduler to the service: the tasks context from the
// core's globals, the one scheduler of the process and the calls the start-up, the worker
// loops, the tray messages and the shut-down make on it.
#pragma once
#include <cstdint>

#include "common/status.h"

// Fills the tasks context; called once the directories are known, before the store loads.
void agent_WireTasks();
// Loads the task store and builds every task file from its parts (results ignored: a store
// without tasks is a good start).
void agent_LoadTaskStore();
// Creates the scheduler with the agent's run and check callbacks and loads the tasks.
KstStatus agent_InitScheduler();
// One scheduler tick (the main loop, every 500 ms while ticks are wanted), then the published
// task list when it changed.
void sched_Tick();
// True while the scheduler needs the main loop's 500 ms ticks.
bool agent_SchedulerWantsTicks();
// The scheduler thread's body; returns when g_hStopEvent is set.
void sched_Run();
void sched_Destroy();
void sched_SignalLogon(int32_t bLogon);
// A plugin was registered or a product installed: tasks waiting for it are checked again.
void agent_RecheckPendingTasks(int32_t flag = 1);
void sched_RecheckPending();
// The incoming package's tasks: merge, build, reload (the comm hooks).
KstStatus agent_MergeTasks(bool* pbReload);
KstStatus agent_BuildTaskFiles();
void agent_ReloadScheduler();
