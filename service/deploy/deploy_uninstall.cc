#include "service/deploy/deploy_uninstall.h"

#include <memory>
#include <utility>

#include "common/text.h"
#include "libs/comn/log.h"
#include "platform/sync.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"

namespace {

constexpr uint32_t kWaitSliceMs = 100;

// Waits until the process ends or the stop event is set: true when it ended.
bool WaitOrStop(PProcess& process) {
  SyncObject* stop = deploy_Ctx().pfnStopEvent();
  for (;;) {
    const KstStatus st = pproc_Wait(process, stop ? kWaitSliceMs : PPROC_INFINITE);
    if (st != KST_E_TIMEOUT) return true;  // ended, or nothing left to wait for
    if (stop && sync_Wait(stop, 0) == SYNC_WAIT_OBJECT_0) return false;
  }
}

void StartAgentRemoval() {
  if (deploy_State().bAgentRemovalPending.exchange(true)) return;  // the notice is queued once
  asspipe_SetRemovalPending(true);
  kst_ignore(deploy_Ctx().pfnRequestAgentUninstall(), "the flag stays set; the notice is the removal's own");
}

}  // namespace

KstStatus deploy_StartRemoval(const std::wstring& command, PProcess* out) {
  if (command.empty() || command.size() > DEPLOY_COMMAND_CHARS) {
    log_errorW(L"kstsvc", L"a removal command of %zu characters is refused (at most %zu)", command.size(),
               DEPLOY_COMMAND_CHARS);
    return KST_E_INVALID_ARG;
  }
  deploy_Ctx().pfnInfo(0x3e, command);
  const KstStatus st = pproc_Start(command, PStartOptions{}, out);
  if (kst_failed(st)) log_errorW(L"kstsvc", L"the removal command \"%ls\" did not start", command.c_str());
  return st;
}

void deploy_WatchRemoval(PProcess process, const std::wstring& softwareId, bool bRebootAfterRemoval) {
  auto watch = std::make_unique<InstallWatch>();
  watch->hProcess = std::move(process);
  watch->szSoftwareID = softwareId;
  watch->bInstall = 0;
  watch->bRebootAfterRemoval = bRebootAfterRemoval ? 1 : 0;
  deploy_Ctx().pfnStartWatcher(std::move(watch));
}

KstStatus deploy_ForceUninstall(const std::wstring& softwareId) {
  const DeployContext& c = deploy_Ctx();
  const std::wstring agentId = c.pfnAgentSoftwareID();
  KstStatus result = KST_OK;
  plugin_Walk([&](PluginRecord* rec) {
    if (result != KST_OK || !text_EqualNoCase(rec->szSoftwareID, softwareId)) return false;
    if (text_EqualNoCase(softwareId, agentId)) {
      StartAgentRemoval();
      return false;
    }
    result = KST_E_NOT_FOUND;  // the walk ends with this record
    PProcess process;
    if (kst_succeeded(deploy_StartRemoval(rec->szUninstallCommand, &process))) {
      if (!WaitOrStop(process)) {
        result = KST_E_FAIL;
        return true;  // the process runs on; the record is freed
      }
      deploy_WatchRemoval(std::move(process), softwareId, false);
      kst_ignore(deploy_SetRequestStatus(c.pfnHistoryPath(), softwareId, DEPLOY_IDLE), "reports only");
    }
    return true;
  });
  // The product is gone from the list: `kstctl plugins` stops showing it now, not at the next
  // rebuild.
  if (result != KST_OK) {
    plugin_HealthRemove(softwareId);
    plugin_HealthPublish();
  }
  return result == KST_E_FAIL ? KST_E_FAIL : KST_OK;
}
