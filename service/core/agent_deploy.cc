// Wiring of the deployment modules (service/deploy) to the service's globals.
#include "service/core/agent_deploy.h"

#include <utility>

#include "libs/gshr/qvgshr32.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_tasks.h"
#include "service/core/agentlog.h"
#include "service/deploy/deploy_context.h"
#include "service/events/evt_write.h"
#include "service/plugins/plugin_list.h"

void agent_WireDeploy() {
  DeployContext c;
  c.pfnAgentDir = [] { return g_szInstallDir; };
  c.pfnAgentDBDir = [] { return g_szAgentDBDir; };
  c.pfnPolicyPath = [] { return g_szPolicyIniPath; };
  c.pfnHistoryPath = [] { return g_szHistoryLogPath; };
  c.pfnAgentIniPath = [] { return g_szAgentIniPath; };
  c.pfnAgentSoftwareID = [] { return AgentSoftwareID; };
  c.pfnAgentVersion = [] { return AgentPluginVersion(); };
  c.pfnComputerName = [] { return g_szComputerName; };
  c.pfnPlatform = [] { return g_szPlatform; };
  c.pfnNow = [] { return agent_Now(); };
  c.pfnInfo = [](uint32_t n, std::wstring_view text) {
    const std::wstring arg(text);
    agentlog_Info(agentlog_GetText(n).c_str(), arg.c_str());
  };
  c.pfnMessageText = [](uint32_t n) { return agentlog_GetText(n); };
  c.pfnWriteEvent = [](int32_t id, int32_t severity, const std::wstring& text, const std::wstring& params) {
    return evt_WriteEvent(params.c_str(), id, text.c_str(), severity);
  };
  c.pfnStopEvent = []() -> SyncObject* { return g_hStopEvent.get(); };
  c.pfnReloadPlugins = [] {
    kst_ignore(plugin_LoadList(), "the list keeps what loaded; the next rebuild tries again");
    agent_RecheckPendingTasks();
  };
  c.pfnSendTray = [](uint32_t n, const std::wstring& text) {
    return SendMessageToAgentUI(n, text.c_str(), uint32_t(text.size() + 1)) != 0;
  };
  deploy_SetContext(std::move(c));
}
