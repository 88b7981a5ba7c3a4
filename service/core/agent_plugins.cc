/*
 * Connects the plugin modules to the service by filling one PluginContext with callbacks and
 * handing it over. The callbacks capture nothing and read the globals when called, so values set
 * after the wiring are still seen.
 */
#include "service/core/agent_plugins.h"

#include "platform/runtime_dir.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "service/core/agentlog.h"
#include "service/deploy/deploy_request.h"
#include "service/plugins/plugin_context.h"
#include "service/props/props_agent.h"

void agent_WirePlugins() {
  PluginContext c;
  c.pfnAgentSoftwareID = [] { return AgentSoftwareID; };
  c.pfnAgentDBDir = [] { return g_szAgentDBDir; };
  // The policy store's merged file; a file it has not built yet reads as empty.
  c.pfnMergedPolicyPath = [] { return g_szPolicyIniPath; };
  c.pfnInfo = [](uint32_t n, std::wstring_view text) {
    // The copy supplies the terminating null that %ls formatting needs and a string_view does not
    // promise.
    const std::wstring arg(text);
    agentlog_Info(agentlog_GetText(n).c_str(), arg.c_str());
  };
  c.pfnLog = [](std::wstring_view line) {
    const std::wstring text(line);
    agentlog_Info(L"%ls", text.c_str());
  };
  c.pfnBudgetMs = [] {
    // Zero or a negative setting falls back to the default; 5000 gives 5000 ms.
    const int32_t ms = agent_GetIniInt(L"Agent", L"PluginCallBudgetMs");
    return ms > 0 ? uint32_t(ms) : PLUGIN_DEFAULT_BUDGET_MS;
  };
  c.pfnSetProperty = [](const std::wstring& id, const std::wstring& section, const std::wstring& key,
                        const std::wstring& value) {
    return props_SetProductProperty(props_AgentContext(), id, section, key, value);
  };
  c.pfnStatusPath = [] {
    std::string dir;
    // Without a runtime directory the path is empty.
    return prt_GetRuntimeDir(&dir) == KST_OK ? dir + "/kstsvc.plugins" : std::string();
  };
  c.pfnRequestPluginDownload = [](const std::wstring& id) { return deploy_RequestPluginDownload(id); };
  plugin_SetContext(std::move(c));
}
