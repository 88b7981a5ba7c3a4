// The communication modules' context record and its defaults (a real clock and generator,
// silent logs, storage in its own state for the values the service core normally provides).
#include "service/comm/asspipe_context.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "libs/spipe/spipe.h"

#include "platform/file.h"

namespace {

// Keeps the single context record the communication modules read, and fills a new one with working
// defaults. The record is a function-local static, built on first use, so callers get a usable one
// even before anything is installed. comm_SetContext overwrites it in place, and comm_Ctx and the
// path helper read from it without a lock.
CommContext& Current() {
  static CommContext ctx;
  return ctx;
}

}  // namespace

// The pointers aim into the heap object that pState owns, not into the record itself, so they stay
// valid when the record is copied or moved.
CommContext::CommContext()
    : pState(std::make_shared<CommState>()),
      pfnInstallDir([] { return std::wstring(); }),
      pfnAgentGuid([] { return std::wstring(); }),
      pfnInfo([](uint32_t, std::wstring_view, int32_t) {}),
      pfnError([](uint32_t, std::wstring_view, int32_t) {}),
      pfnDeleteFile([](const std::string& path) { return pfile_Delete(path); }),
      ppSendQueue(&pState->unwired.sendQueue),
      ppPendingTransactions(&pState->unwired.pending),
      pnCommInterval(&pState->unwired.nCommInterval),
      ptNextComm(&pState->unwired.tNextComm),
      pbIntervalChanged(&pState->unwired.bIntervalChanged),
      pbCommBroughtForward(&pState->unwired.bCommBroughtForward),
      pbRetryArmed(&pState->unwired.bRetryArmed),
      pnRetryCount(&pState->unwired.nRetryCount),
      pbBusy(&pState->unwired.bBusy),
      phHttpServer(&pState->unwired.hHttpServer),
      phNet(&pState->unwired.hNet),
      phWorkQueue(&pState->unwired.hWorkQueue),
      phSpipe(&pState->unwired.hSpipe),
      pfnSendAndReceive([](void* pipe, uint32_t flags) {
        return qvSPIPE_SendAndReceive(static_cast<QvSpipe*>(pipe), flags);
      }),
      pfnSleep([](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

// The default merge hook never writes through its bool pointer, so a caller must set the flag
// before the call.
CommHooks::CommHooks()
    : pfnAnswerPropsRequest([](std::wstring_view) { return KST_OK; }),
      pfnCollectProps([] { return KST_OK; }),
      pfnQueueUpdateReport([] { return KST_OK; }),
      pfnQueueEventFiles([](int32_t) { return KST_OK; }),
      pfnWriteIdentityEvent([] { return KST_E_NOT_FOUND; }),
      pfnMergeTasks([](bool*) { return COMM_NOTHING_NEW; }),
      pfnBuildTaskFiles([] { return KST_OK; }),
      pfnReloadScheduler([] {}),
      pfnReceivePolicies([] { return COMM_NOTHING_NEW; }),
      pfnPoliciesMerged([] {}),
      pfnEnforcePolicies([](int32_t) { return KST_OK; }),
      pfnPackageResponse([](SpkgPackage*) { return KST_OK; }),
      pfnCheckLegacyProduct([](std::wstring_view, std::wstring_view) { return KST_OK; }),
      pfnPluginDownloaded([](std::wstring_view, std::wstring_view, std::wstring_view) {
        return KST_OK;
      }),
      pfnRunAgentUninstall([] { return KST_OK; }),
      pfnExchangeEnded([](int32_t) {}),
      pfnScheduleChanged([] {}) {}

const CommContext& comm_Ctx() { return Current(); }

// The assignment drops the old record's hold on its CommState. Unless a copy of that record still
// exists, the state is destroyed and pointers into its unwired storage dangle.
void comm_SetContext(CommContext ctx) { Current() = std::move(ctx); }

// With the directory "/opt/agent", the name "SiteInfo.ini" gives "/opt/agent/SiteInfo.ini". The
// name is appended unchanged, so it should not start with a slash.
std::wstring comm_AgentPath(std::wstring_view name) {
  std::wstring p = comm_Ctx().pfnInstallDir();
  if (p.empty()) return {};  // not wired: no path at all rather than one below "/"

  p += L'/';
  p += name;
  return p;
}
