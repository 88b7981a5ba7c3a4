// Steps of start-up, the worker loops, the tray messages and shut-down whose components are not
// part of the service yet. Each is one call with the name and arguments its component will
// have; until the component lands it succeeds and does nothing (see docs/service.md). The built
// components (service/comm, service/props, service/plugins) are included where they are used.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// Scheduler.
KstStatus agent_InitScheduler();
void sched_Tick();
// Returns when g_hStopEvent is set.
void sched_Run();
void sched_Destroy();
void sched_SignalLogon(int32_t bLogon);
void sched_RecheckPending();

// Events: service/events/evt_upload.h.
#include "service/events/evt_upload.h"

// Tasks, deployment.
KstStatus taskstore_Load();
KstStatus taskstore_BuildTaskFiles(int32_t bFull);
KstStatus deploy_AgePackages();
KstStatus deploy_ResetHistory();
