// Wiring of the communication modules to the service: globals, clock, generator, numbered
// log, and the components that exist so far.
#include "service/core/agent_comm.h"

#include <string>

#include "libs/spipe/spipe.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/http_listener.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_status.h"
#include "service/core/agent_tasks.h"
#include "service/core/agent_wake.h"
#include "service/core/agentlog.h"
#include "service/events/evt_upload.h"
#include "service/deploy/deploy_agent_removal.h"
#include "service/deploy/deploy_install.h"
#include "service/deploy/deploy_legacy.h"
#include "service/events/evt_write.h"
#include "service/plugins/plugin_collect.h"
#include "service/plugins/plugin_list.h"
#include "service/policy/policy_enforce.h"
#include "service/policy/policy_store.h"
#include "service/props/props_agent.h"

namespace {

// A numbered message with its one argument, as the resource text asks for it.
void LogNumbered(void (*log)(const wchar_t*, ...), uint32_t n, std::wstring_view text,
                 int32_t value) {
  // The text decides which argument is used: with "%d" and a value of 8081 the number is logged
  // and the string dropped. Since just one argument is passed, a text may hold only one
  // placeholder, either "%d" or "%ls".
  const std::wstring format = agentlog_GetText(n);
  if (format.find(L"%d") != std::wstring::npos) {
    log(format.c_str(), value);
  } else if (format.find(L"%ls") != std::wstring::npos) {
    // A string view need not end in a null character, which "%ls" relies on, so the text is copied
    // first.
    const std::wstring arg(text);
    log(format.c_str(), arg.c_str());
  } else {
    log(format.c_str());
  }
}

}  // namespace

// Fills a local context and installs it whole at the end. Code that goes through comm_Ctx, such as
// http_Create, depends on this having run first.
void agent_WireComm() {
  CommContext c;
  // A function instead of a value: the global is read at each call, so a folder set after the
  // wiring is still seen.
  c.pfnInstallDir = [] { return g_szInstallDir; };
  c.pfnAgentGuid = [] { return g_szAgentGUID; };
  c.pfnInfo = [](uint32_t n, std::wstring_view t, int32_t v) { LogNumbered(agentlog_Info, n, t, v); };
  c.pfnError = [](uint32_t n, std::wstring_view t, int32_t v) { LogNumbered(agentlog_Error, n, t, v); };
  // From here on the context gets addresses of the service's globals, not copies, so that both
  // sides work on the same variables.
  c.ppSendQueue = &SendQueue;
  c.ppPendingTransactions = &PendingTransactions;
  c.pnCommInterval = &g_nCommInterval;
  c.ptNextComm = &g_tNextComm;
  c.pbIntervalChanged = &g_bIntervalChanged;
  c.pbCommBroughtForward = &g_bCommBroughtForward;
  c.pbRetryArmed = &g_bRetryArmed;
  c.pnRetryCount = &g_nRetryCount;
  c.pbBusy = &g_bBusy;
  // http_Create stores the listener handle through this pointer and http_Release sets it back to
  // null.
  c.phHttpServer = &g_hHttpServer;
  c.phNet = &g_hNet;
  c.phWorkQueue = &g_hWorkQueue;
  c.phSpipe = &g_hSpipe;
  // Components of the service so far; the others keep the hooks' defaults until they land.
  c.hooks.pfnCollectProps = [] { return props_Collect(); };
  c.hooks.pfnQueueUpdateReport = [] { return props_QueueUpdateReport(); };
  c.hooks.pfnAnswerPropsRequest = [](std::wstring_view v) { return props_AnswerRequest(v); };
  c.hooks.pfnQueueEventFiles = [](int32_t f) { return evt_QueueEventFiles(f); };
  c.hooks.pfnReceivePolicies = [] { return policy_ReceivePackage(); };
  c.hooks.pfnWriteIdentityEvent = [] { return evt_WriteIdentityEvent(); };
  c.hooks.pfnEnforcePolicies = [](int32_t f) { return policy_Enforce(f); };
  c.hooks.pfnMergeTasks = [](bool* pbReload) { return agent_MergeTasks(pbReload); };
  c.hooks.pfnBuildTaskFiles = [] { return agent_BuildTaskFiles(); };
  c.hooks.pfnReloadScheduler = [] { agent_ReloadScheduler(); };
  // The merge's failure is dropped on purpose, and the plug-in conflicts are refreshed whether or
  // not it succeeded.
  c.hooks.pfnPoliciesMerged = [] {
    kst_ignore(policy_BuildMerged(), "rebuilt at the next enforcement");
    plugin_RefreshConflicts();
  };
  c.hooks.pfnPluginDownloaded = [](std::wstring_view id, std::wstring_view name, std::wstring_view file) {
    return plugin_OnPluginDownloaded(id, name, file);
  };
  // The views are copied into strings that own their text before the deployment code gets them.
  c.hooks.pfnCheckLegacyProduct = [](std::wstring_view id, std::wstring_view library) {
    return deploy_CheckLegacyProduct(std::wstring(id), std::wstring(library));
  };
  // The result is noted before the workers are woken, so a worker that wakes finds this contact
  // already recorded.
  c.hooks.pfnExchangeEnded = [](int32_t code) {
    agentstatus_NoteContact(code);
    agent_WakeWorkers();
  };
  c.hooks.pfnScheduleChanged = [] { agent_WakeWorkers(); };
  c.hooks.pfnPackageResponse = [](SpkgPackage* p) { return deploy_OnPackageResponse(p); };
  c.hooks.pfnRunAgentUninstall = [] { return deploy_RunAgentUninstall(); };
  // The context is moved from here, so c must not be used after this line.
  comm_SetContext(std::move(c));
}

// Goes through the context's function pointer, which agent_WireComm does not set, so CommContext's
// own initial value applies unless another context is installed.
KstStatus asspipe_SendAndReceive(void* pipe, uint32_t flags) {
  return comm_Ctx().pfnSendAndReceive(pipe, flags);
}

// A null pipe is answered with KST_E_FAIL before the library is reached; otherwise the library's
// status is returned as it is.
KstStatus asspipe_SetOption(void* pipe, uint32_t option, const void* value, uint32_t size) {
  if (!pipe) return KST_E_FAIL;
  return qvSPIPE_SetOption(static_cast<QvSpipe*>(pipe), option, value, size);
}

// Clearing the global makes a second call do nothing, and readers that go through the context's
// phSpipe see null as well. The handle is dropped even if the library reports a failure.
void asspipe_Release() {
  if (!g_hSpipe) return;
  kst_ignore(qvSPIPE_Release(static_cast<QvSpipe*>(g_hSpipe)), "shut-down");
  g_hSpipe = nullptr;
}

// Follows the same pattern as the pipe: a null handle is skipped and the global is cleared, so
// repeated calls release once. http_Create passes this same handle to the listener library through
// phNet.
void agent_ReleaseNet() {
  if (!g_hNet) return;
  qvNET_Release(static_cast<QvNet*>(g_hNet));
  g_hNet = nullptr;
}
