// What the policy modules need from the rest of the service, in one record: the folders and
// files (database, unpack folder, Agent.ini, the merged file), the list of stored parts, the
// agent's own Software ID, the clock, the numbered log, the policy timer's values and the
// calls through which a new policy's agent settings are taken over. The service sets it once at
// start-up before any worker thread runs (service/core/agent_policy.cc); tests set their own.
// Every field has a default that touches nothing outside the record.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/status.h"
#include "libs/comn/lists.h"

constexpr int32_t POLICY_DEFAULT_INTERVAL = 7200;  // the timer's period when none is usable

struct PolicyContext {
  PolicyContext();

  // Storage behind an unwired record's pointers; first, so the
  // pointers below can aim into it; shared, so a moved record keeps it.
  struct Unwired {
    qvSLL2 parts = nullptr;
    std::atomic<int32_t> nPolicyInterval{POLICY_DEFAULT_INTERVAL};
    std::atomic<int64_t> tNextPolicy{0};
  };
  std::shared_ptr<Unwired> pUnwired;

  std::function<std::wstring()> pfnAgentDBDir;    // "/" form, no final "/"
  std::function<std::wstring()> pfnUnpackDir;     // AgUnpack
  std::function<std::wstring()> pfnAgentIniPath;  // Agent.ini
  std::function<std::wstring()> pfnMergedPath;    // <database>/Policy/Policy.ini
  std::function<std::wstring()> pfnAgentSoftwareID;
  qvSLL2* ppPartList;                              // PolicyPartList
  std::function<int64_t()> pfnNow;                 // seconds since 1970
  // A numbered message of the resource library with its one text argument.
  std::function<void(uint32_t nMessage, std::wstring_view text)> pfnInfo;
  // A line of our own (refused parts, clamped intervals), for the agent log.
  std::function<void(std::wstring_view line)> pfnLog;

  // The property-file lock (g_csProps), taken for the whole walk before the plugin list's: a
  // property collection holds the agent directory's profile lock while it waits for the plugin
  // list, and the agent's own plugin writes Agent.ini in that directory during its policy call.
  // Null: none.
  std::recursive_mutex* pPropsLock = nullptr;

  // The policy timer (owned by the service core).
  std::atomic<int32_t>* pnPolicyInterval;
  std::atomic<int64_t>* ptNextPolicy;

  // The deployment pass at the start of every enforcement cycle.
  std::function<void()> pfnDeployPass;
  // Records the local time of a product's last successful policy call in the history file.
  std::function<void(const std::wstring& softwareId)> pfnNoteEnforced;

  // The takeover of the agent's own settings after its own policy call under a new policy.
  std::function<int32_t(const wchar_t* section, const wchar_t* key)> pfnAgentIniInt;
  std::function<void()> pfnLoadIntervals;  // re-reads the intervals, restarts both timers
  std::function<void(int32_t bEnabled, int32_t nMaxEvents, int32_t nDelayMins)> pfnSetEventTrigger;
  std::function<void(uint32_t nMessage)> pfnSendTray;  // 2: show the icon, 3: remove it
  std::function<void(bool bRun)> pfnSetListener;       // start (or restart) / stop

};

const PolicyContext& policy_Ctx();
// Replaces the record; only while no other thread uses the policy modules.
void policy_SetContext(PolicyContext ctx);

// <database>/Policy, and a file in it; empty while the database folder is not known.
std::wstring policy_Dir();
std::wstring policy_PathIn(std::wstring_view name);
