// What the deployment modules need from the rest of the service, in one record: the folders
// and files (agent directory, database, merged policy, history, Agent.ini), the agent's own
// identity and platform, the one clock, the numbered log, the event writer, the stop event, the
// rebuild of the plugin list with the scheduler's recheck, and the tray channel for the reboot
// offer. The service installs it once at start-up before any worker runs
// (service/core/agent_deploy.cc); tests install their own. Every field has a default that
// touches nothing outside the record. Queues, the plugin list and the pipe are reached through
// their own modules (service/comm, service/plugins).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "platform/sync.h"
#include "service/deploy/deploy_watch.h"

struct DeployState {
  // Set when the agent starts its own installer or a forced removal names it; never cleared
  // before the service ends.
  std::atomic<bool> bAgentRemovalPending{false};
};

struct DeployContext {
  DeployContext();

  std::shared_ptr<DeployState> pState;
  std::function<std::wstring()> pfnAgentDir;          // the agent directory, "/" form, no final "/"
  std::function<std::wstring()> pfnAgentDBDir;        // AgentDB
  std::function<std::wstring()> pfnPolicyPath;        // the merged policy file
  std::function<std::wstring()> pfnHistoryPath;       // history.log
  std::function<std::wstring()> pfnAgentIniPath;      // Agent.ini
  std::function<std::wstring()> pfnAgentSoftwareID;   // "KSTAGENT1000"
  std::function<std::wstring()> pfnAgentVersion;      // the agent plugin's version
  std::function<std::wstring()> pfnComputerName;
  std::function<std::wstring()> pfnPlatform;          // "name:major:minor:sp"
  std::function<int64_t()> pfnNow;                    // seconds since 1970

  // A numbered message of the resource library with its one text argument, for the agent log.
  std::function<void(uint32_t nMessage, std::wstring_view text)> pfnInfo;
  std::function<std::wstring(uint32_t nMessage)> pfnMessageText;  // resource text n, a format
  // evt_WriteEvent: the event with its id, severity, text and parameters (the Software ID).
  std::function<KstStatus(int32_t nEventId, int32_t nSeverity, const std::wstring& text,
                          const std::wstring& params)>
      pfnWriteEvent;

  // The service's stop event; null: nothing stops a wait.
  std::function<SyncObject*()> pfnStopEvent;
  // plugin_LoadList, then agent_RecheckPendingTasks.
  std::function<void()> pfnReloadPlugins;
  // A message to the tray program (libs/gshr/gshr_reboot.h for the reboot offer); false when
  // no tray program took it.
  std::function<bool(uint32_t nMessage, const std::wstring& text)> pfnSendTray;

  // Between the deployment pass and the installation (each side wires the other's calls, so
  // either is tested alone): install a product from its package directory now; hand a started
  // installer or removal process to a watcher thread; queue the agent's removal notice.
  std::function<KstStatus(const std::wstring& softwareId)> pfnInstallPackage;
  std::function<void(std::unique_ptr<InstallWatch> watch)> pfnStartWatcher;
  std::function<KstStatus()> pfnRequestAgentUninstall;

  // Takes the product's record (Software ID without case) out of the plugin list and calls fn
  // with its uninstall command under the list's lock; false when there is none.
  std::function<bool(const std::wstring& softwareId,
                     const std::function<void(const std::wstring& uninstallCommand)>& fn)>
      pfnTakePlugin;
  // The command line to start for one that must outlive the service's stop (the service
  // manager would end it with the service); the default leaves it as it is.
  std::function<std::wstring(const std::wstring& cmdline)> pfnDetachCommand;
};

const DeployContext& deploy_Ctx();
// Replaces the record; only while no other thread uses the deployment modules.
void deploy_SetContext(DeployContext ctx);
inline DeployState& deploy_State() { return *deploy_Ctx().pState; }
