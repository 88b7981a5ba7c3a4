// Wiring of the event modules (service/events) to the service's globals.
#include "service/core/agent_events.h"

#include <utility>

#include "service/core/agent_globals.h"
#include "service/core/agentlog.h"
#include "service/events/evt_context.h"
#include "service/plugins/plugin_list.h"

// The strings and the clock are passed as callbacks that read the current value. The trigger
// settings and the lock are passed as addresses, so the event modules see policy changes at once
// and lock the same `g_csEvents` as the rest of the service.
void agent_WireEvents() {
  EvtContext c;
  c.pfnAgentDBDir = [] { return g_szAgentDBDir; };
  c.pfnAgentGuid = [] { return g_szAgentGUID; };
  c.pfnAgentVersion = [] { return AgentPluginVersion(); };
  c.pfnComputerName = [] { return g_szComputerName; };
  c.pfnMessageText = [](uint32_t n) { return agentlog_GetText(n); };
  c.pfnNow = [] { return agent_Now(); };
  c.pbTriggerEnabled = &g_bEventTriggerEnabled;
  c.pnMaxEventsPerTrigger = &g_nMaxEventsPerTrigger;
  c.pnTriggerDelayMins = &g_nEventTriggerDelayMins;
  c.pcsEvents = &g_csEvents;
  c.pfnTriggerSemaphore = [] { return g_hEventTrigger.get(); };
  evt_SetContext(std::move(c));
}
