// Wiring of the property files to the service: directories, identity, the property lock, the
// brought-forward flag, the pipe's handle for the local address and the numbered log.
#include "service/core/agent_props.h"

#include <utility>

#include "service/core/agent_globals.h"
#include "service/core/agentlog.h"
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
  // The plugin list and the deployment history keep the defaults until they exist.
  props_SetAgentWiring(std::move(w));
}
