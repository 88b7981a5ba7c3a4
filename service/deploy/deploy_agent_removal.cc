// The agent's removal notice and its uninstall command.
#include "service/deploy/deploy_agent_removal.h"

#include <string>

#include "libs/comn/lists.h"
#include "libs/comn/log.h"
#include "platform/process.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_context.h"

void deploy_SetAgentRemovalPending() {
  deploy_State().bAgentRemovalPending = true;
  asspipe_SetRemovalPending(true);
}

KstStatus deploy_RequestAgentUninstall() {
  File2SendItem* pkg = asspipe_NewFile2SendItem(L"AgentUninstall");
  if (!pkg) return KST_E_FAIL;
  qvSLL2 queue = comm_SendQueue();
  if (!queue) {
    asspipe_FreeFile2SendItemKeepFiles(pkg);
    return KST_E_FAIL;
  }
  {
    // At the head: while the removal is pending nothing but a notice at the head is sent, so a
    // notice behind other packages would never leave.
    CommListLock lock(queue);
    qvSLL2_XInsertHead(queue, pkg);
  }
  const CommContext& c = comm_Ctx();
  if (c.pbBusy->load() != 0) return KST_OK;  // it goes with the running exchange's follow-up
  deploy_Ctx().pfnInfo(6, L"");
  return asspipe_Communicate(*c.phSpipe, 1, 0, 1);
}

KstStatus deploy_StartDetached(const std::wstring& cmdline, PProcess* out) {
  PStartOptions options;
  options.bNewSession = true;
  const std::wstring wrapped = deploy_Ctx().pfnDetachCommand(cmdline);
  const KstStatus st = pproc_Start(wrapped, options, out);
  if (kst_succeeded(st) || wrapped == cmdline) return st;
  log_errorW(L"kstsvc", L"\"%ls\" could not be started in a scope of its own; it runs in the service's",
             cmdline.c_str());
  return pproc_Start(cmdline, options, out);
}

KstStatus deploy_RunAgentUninstall() {
  const DeployContext& c = deploy_Ctx();
  c.pfnTakePlugin(c.pfnAgentSoftwareID(), [&c](const std::wstring& command) {
    c.pfnInfo(0x0C, command);
    PProcess p;
    if (kst_failed(deploy_StartDetached(command, &p))) {
      log_errorW(L"deploy_RunAgentUninstall", L"the agent's uninstall command did not start: %ls",
                 command.c_str());
      return;
    }
    kst_ignore(pproc_WaitForInputIdle(p, 1000), "it runs either way");
    pproc_Close(p);
  });
  return KST_OK;
}
