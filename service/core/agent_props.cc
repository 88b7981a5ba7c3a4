// Wiring of the property files to the service: directories, identity, the property lock, the
// brought-forward flag, the pipe's handle for the local address and the numbered log.
#include "service/core/agent_props.h"

#include <utility>

#include "service/core/agent_globals.h"
#include "service/core/agentlog.h"
#include "service/plugins/plugin_collect.h"
#include "service/props/props_agent.h"

void agent_WireProps() {
  PropsAgentWiring w;
  w.pfnInstallDir = [] { return g_szInstallDir; };
  w.pfnAgentDBDir = [] { return g_szAgentDBDir; };
  w.pfnPlatform = [] { return g_szPlatform; };
  w.pfnAgentSoftwareID = [] { return AgentSoftwareID; };
  w.pLock = &g_csProps;
  w.pfnBroughtForward = [] { return g_bCommBroughtForward.load() != 0; };
  w.pfnPipe = [] { return g_hSpipe; };
  w.pfnLogInfo = [](uint32_t n) { agentlog_Info(L"%ls", agentlog_GetText(n).c_str()); };
  w.walkPlugins = [](const std::function<void(const PropsPluginView&, int32_t)>& visit) {
    plugin_CollectProperties([&](const PluginRecord& rec, int32_t result) {
      visit(PropsPluginView{rec.szSoftwareID, rec.szPluginPath, rec.szLanguageCode}, result);
    });
  };
  // The deployment history keeps its default until it exists.
  props_SetAgentWiring(std::move(w));
}
