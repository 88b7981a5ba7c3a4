// Placeholders for components that are not built yet. Each succeeds and does nothing; the
// comment names the component that fills it in.
#include "service/core/pending_steps.h"

#include "service/core/agent_globals.h"

KstStatus agent_InitScheduler() { return KST_OK; }  // scheduler loop
void sched_Tick() {}                                // scheduler loop
void sched_Run() { sync_Wait(g_hStopEvent.get(), SYNC_INFINITE); }  // scheduler loop
void sched_Destroy() {}                             // scheduler loop
void sched_SignalLogon(int32_t) {}                  // scheduler loop
void sched_RecheckPending() {}                      // scheduler loop

KstStatus taskstore_Load() { return KST_OK; }            // task store
KstStatus taskstore_BuildTaskFiles(int32_t) { return KST_OK; }  // task store
KstStatus deploy_AgePackages() { return KST_OK; }        // deployment requests and status
KstStatus deploy_ResetHistory() { return KST_OK; }       // deployment requests and status
