// Wiring of the deployment modules (service/deploy) to the service's globals.
#include "service/core/agent_deploy.h"

#include <functional>
#include <memory>
#include <utility>

#include "common/text.h"

#include "libs/gshr/qvgshr32.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_tasks.h"
#include "service/core/agentlog.h"
#include "service/deploy/deploy_agent_removal.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_install.h"
#include "service/deploy/deploy_watch.h"
#include "service/events/evt_write.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"

// Hands the deployment modules one set of callbacks, so they need not know the service's globals.
// The lambdas read a global when called, not when wired, so values loaded or changed later are
// seen without wiring again. Strings are returned as copies.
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
    // A `string_view` need not end in a terminator, so the text is copied before it is passed on
    // as a C string.
    const std::wstring arg(text);
    agentlog_Info(agentlog_GetText(n).c_str(), arg.c_str());
  };
  c.pfnMessageText = [](uint32_t n) { return agentlog_GetText(n); };
  c.pfnWriteEvent = [](int32_t id, int32_t severity, const std::wstring& text, const std::wstring& params) {
    // `evt_WriteEvent` takes its arguments in another order: parameters, id, text, severity.
    return evt_WriteEvent(params.c_str(), id, text.c_str(), severity);
  };
  // Lends the raw pointer only; `g_hStopEvent` keeps ownership.
  c.pfnStopEvent = []() -> SyncObject* { return g_hStopEvent.get(); };
  c.pfnReloadPlugins = [] {
    kst_ignore(plugin_LoadList(), "the list keeps what loaded; the next rebuild tries again");
    agent_RecheckPendingTasks();
  };
  // Only a connected tray program can show the offer: the channel takes messages without one.
  c.pfnSendTray = [](uint32_t n, const std::wstring& text) {
    // The length counts the terminator. Without a connected program the second half is not
    // evaluated and nothing is sent.
    return gshr_ServiceCountUis() > 0 && SendMessageToAgentUI(n, text.c_str(), uint32_t(text.size() + 1)) != 0;
  };
  c.pfnInstallPackage = [](const std::wstring& id) { return deploy_InstallPackage(id); };
  c.pfnStartWatcher = [](std::unique_ptr<InstallWatch> w) { deploy_StartWatcher(std::move(w)); };
  c.pfnRequestAgentUninstall = [] { return deploy_RequestAgentUninstall(); };
  c.pfnTakePlugin = [](const std::wstring& id, const std::function<void(const std::wstring&)>& fn) {
    bool found = false;
    plugin_Walk([&](PluginRecord* rec) {
      // Once a match is found, `found` turns down further records, so `fn` runs at most once even
      // if an ID is listed twice.
      if (found || !text_EqualNoCase(rec->szSoftwareID, id)) return false;
      found = true;
      fn(rec->szUninstallCommand);
      return true;
    });
    // The health entry is removed and published after the walk has ended, and only if a plugin
    // matched.
    if (found) {
      plugin_HealthRemove(id);
      plugin_HealthPublish();
    }
    return found;
  };
  // Under the service manager every process of the service's group ends with it: a command
  // that stops the service runs in a scope of its own.
  c.pfnDetachCommand = [](const std::wstring& cmdline) {
    if (!g_bServiceMode) return cmdline;
    // The "--" ends the options of systemd-run, so dashes in the command line itself are not taken
    // as its options.
    return L"systemd-run --scope --collect --quiet -- " + cmdline;
  };
  deploy_SetContext(std::move(c));
}
