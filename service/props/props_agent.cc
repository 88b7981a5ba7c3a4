// The service's property calls: one wiring record, a context made from it per call, the send
// queue as the reports' sender and the secure pipe's address for the system section.
#include "service/props/props_agent.h"

#include <atomic>
#include <utility>

#include "common/limits.h"
#include "libs/spipe/spipe.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"

namespace {

// Written once at start-up (or by a test's set-up) before other threads call, then only read.
PropsAgentWiring& Wiring() {
  static PropsAgentWiring w;
  return w;
}

std::wstring Call(const std::function<std::wstring()>& f) { return f ? f() : std::wstring(); }

bool Wired() { return Wiring().pLock != nullptr; }

}  // namespace

void props_SetAgentWiring(PropsAgentWiring wiring) {
  if (!wiring.system.computerName) {
    wiring.system = props_MachineSystemSource();
    wiring.system.pipeLocalAddress = props_PipeLocalAddress(wiring.pfnPipe);
  }
  if (!wiring.sender.pfnQueue) wiring.sender = props_SendQueueSender();
  Wiring() = std::move(wiring);
}

PropsContext props_AgentContext() {
  const PropsAgentWiring& w = Wiring();
  PropsContext ctx;
  ctx.szInstallDir = Call(w.pfnInstallDir);
  ctx.szAgentDBDir = Call(w.pfnAgentDBDir);
  ctx.szPlatform = Call(w.pfnPlatform);
  ctx.szAgentSoftwareID = Call(w.pfnAgentSoftwareID);
  ctx.pLock = w.pLock;
  ctx.system = w.system;
  ctx.walkPlugins = w.walkPlugins ? w.walkPlugins : PropsPluginWalk(props_WalkNoPlugins);
  ctx.sender = w.sender;
  ctx.pfnLogInfo = w.pfnLogInfo;
  ctx.pfnStampHistory = w.pfnStampHistory;
  return ctx;
}

KstStatus props_Collect() {
  if (!Wired()) return KST_E_FAIL;
  return props_Collect(props_AgentContext());
}

KstStatus props_QueueVersion() {
  if (!Wired()) return KST_E_FAIL;
  return props_QueueVersion(props_AgentContext());
}

KstStatus props_QueueReport(int32_t bFull) {
  if (!Wired()) return KST_E_FAIL;
  return props_QueueReport(props_AgentContext(), false, bFull != 0);
}

KstStatus props_QueueUpdateReport() {
  if (!Wired()) return KST_E_FAIL;
  return props_QueueReport(props_AgentContext(), true, false);
}

KstStatus props_AnswerRequest(std::wstring_view serverVersion) {
  if (!Wired()) return KST_E_FAIL;
  PropsContext ctx = props_AgentContext();
  // The flag is read once, when the request is answered.
  const std::atomic<bool> bBroughtForward{Wiring().pfnBroughtForward && Wiring().pfnBroughtForward()};
  ctx.pbCommBroughtForward = &bBroughtForward;
  props_AnswerRequest(ctx, std::wstring(serverVersion));
  return KST_OK;
}

PropsSender props_SendQueueSender() {
  PropsSender s;
  s.pfnQueue = [](PropsPackage&& pkg) -> KstStatus {
    if (!comm_SendQueue()) return KST_E_FAIL;
    File2SendItem* item = asspipe_NewFile2SendItem(pkg.szType);
    if (!item) return KST_E_FAIL;
    for (const auto& [name, value] : pkg.infoItems)
      if (kst_failed(asspipe_AddInfo(item, name, value))) {
        asspipe_FreeFile2SendItemKeepFiles(item);
        return KST_E_FAIL;
      }
    if (!pkg.szFileName.empty() && kst_failed(asspipe_AddBuffer(item, pkg.szFileName, pkg.fileBuffer))) {
      asspipe_FreeFile2SendItemKeepFiles(item);
      return KST_E_FAIL;
    }
    // The record exists and a queue exists: a failure now is the duplicate check's refusal,
    // and a refused report is dropped on purpose (an equal or newer one is queued).
    kst_ignore(asspipe_QueuePackage(item), "a refused report is dropped on purpose");
    return KST_OK;
  };
  return s;
}

std::function<KstStatus(std::string*)> props_PipeLocalAddress(std::function<void*()> pfnPipe) {
  return [pfnPipe = std::move(pfnPipe)](std::string* out) -> KstStatus {
    void* pipe = pfnPipe ? pfnPipe() : nullptr;
    if (!pipe) return KST_E_NOT_FOUND;
    char buf[KST_MAX_PATH] = {};
    KstStatus st = qvSPIPE_GetLocalIPAddress(static_cast<QvSpipe*>(pipe), buf, sizeof buf);
    if (kst_succeeded(st)) *out = buf;
    return st;
  };
}
