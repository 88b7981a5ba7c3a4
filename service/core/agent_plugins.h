// Wiring of the plugin modules to the service: identity, directories, the merged policy file,
// the log, the call budget (Agent.ini [Agent] "PluginCallBudgetMs", default 120 s), the
// property writer and the published plugin states.
#pragma once

void agent_WirePlugins();
