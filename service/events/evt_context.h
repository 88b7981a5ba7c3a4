// The event modules' context record: what they need from the rest of the service (the agent
// database directory, identity, the one clock, the trigger settings and semaphore, the event
// lock, the resource texts) and their own state between calls (EvtState). The service installs
// one record at start-up before any worker runs; tests install a fresh one per case.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"

struct EvtState {
  std::atomic<int64_t> tNextTriggerAccept{0};  // seconds since 1970
  std::atomic<bool> bDelayTraced{false};
  // Storage behind an unwired record's pointers.
  struct {
    std::atomic<int32_t> bTriggerEnabled{0};
    std::atomic<int32_t> nMaxEventsPerTrigger{0};
    std::atomic<int32_t> nTriggerDelayMins{0};
    std::recursive_mutex csEvents;
  } unwired;
};

struct EvtContext {
  EvtContext();  // every pointer aims at storage of its own, every function has a default

  std::shared_ptr<EvtState> pState;
  std::function<std::wstring()> pfnAgentDBDir;   // AgentDB, "/" form; empty: nothing is done
  std::function<std::wstring()> pfnAgentGuid;
  std::function<std::wstring()> pfnAgentVersion;  // the agent plugin's version
  std::function<std::wstring()> pfnComputerName;
  std::function<std::wstring(uint32_t n)> pfnMessageText;  // resource text n, a format
  std::function<int64_t()> pfnNow;
  std::atomic<int32_t>* pbTriggerEnabled;
  std::atomic<int32_t>* pnMaxEventsPerTrigger;
  std::atomic<int32_t>* pnTriggerDelayMins;
  std::recursive_mutex* pcsEvents;
  // The trigger semaphore "KstEventTrigger"; null: no trigger (nothing waits, nothing taken).
  std::function<SyncObject*()> pfnTriggerSemaphore;
};

const EvtContext& evt_Ctx();
void evt_SetContext(EvtContext ctx);
inline EvtState& evt_State() { return *evt_Ctx().pState; }
// AgentDB/Event; empty while the record is not wired.
std::wstring evt_EventDir();
