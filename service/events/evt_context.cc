// The event modules' context record and its defaults.
#include "service/events/evt_context.h"

#include <ctime>

namespace {

EvtContext& Current() {
  static EvtContext ctx;
  return ctx;
}

}  // namespace

// Members are initialized in declaration order, and pState is declared first, so the pointers can
// aim into it. Copies share that state through the shared_ptr, which keeps their pointers valid.
EvtContext::EvtContext()
    : pState(std::make_shared<EvtState>()),
      pfnAgentDBDir([] { return std::wstring(); }),
      pfnAgentGuid([] { return std::wstring(); }),
      pfnAgentVersion([] { return std::wstring(); }),
      pfnComputerName([] { return std::wstring(); }),
      pfnMessageText([](uint32_t) { return std::wstring(); }),
      pfnNow([] { return static_cast<int64_t>(std::time(nullptr)); }),
      pbTriggerEnabled(&pState->unwired.bTriggerEnabled),
      pnMaxEventsPerTrigger(&pState->unwired.nMaxEventsPerTrigger),
      pnTriggerDelayMins(&pState->unwired.nTriggerDelayMins),
      pcsEvents(&pState->unwired.csEvents),
      pfnTriggerSemaphore([]() -> SyncObject* { return nullptr; }) {}

const EvtContext& evt_Ctx() { return Current(); }

// Assigns in place without a lock: references from evt_Ctx() stay valid but see the new record.
void evt_SetContext(EvtContext ctx) { Current() = std::move(ctx); }

std::wstring evt_EventDir() {
  std::wstring d = evt_Ctx().pfnAgentDBDir();
  // Without this check the result would be "/Event" at the file system root.
  if (d.empty()) return {};
  return d + L"/Event";
}
