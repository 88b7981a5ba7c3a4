/*
 * Builds the one context through which the policy modules reach the service. Paths and identity
 * are read by callbacks at each call, while the part list, the property lock and the policy
 * schedule are passed as pointers, so both sides work on the same objects. Other callbacks lead
 * back into deployment, the event trigger settings, the tray and the listener.
 */
#include "service/core/agent_policy.h"

#include "libs/gshr/qvgshr32.h"
#include "service/comm/http_listener.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_wake.h"
#include "service/core/agentlog.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_products.h"
#include "service/policy/policy_context.h"

void agent_WirePolicy() {
  PolicyContext c;
  c.pfnAgentDBDir = [] { return g_szAgentDBDir; };
  c.pfnUnpackDir = [] { return g_szUnpackDir; };
  c.pfnAgentIniPath = [] { return g_szAgentIniPath; };
  c.pfnMergedPath = [] { return g_szPolicyIniPath; };
  c.pfnAgentSoftwareID = [] { return AgentSoftwareID; };
  // The address is passed, not the handle: agent_Startup runs this wiring before it creates the
  // lists, so the handle is still to be filled in.
  c.ppPartList = &PolicyPartList;
  c.pfnNow = [] { return agent_Now(); };
  c.pfnInfo = [](uint32_t n, std::wstring_view text) {
    const std::wstring arg(text);
    agentlog_Info(agentlog_GetText(n).c_str(), arg.c_str());
  };
  c.pfnLog = [](std::wstring_view line) {
    const std::wstring text(line);
    agentlog_Info(L"%ls", text.c_str());
  };
  // The same re-entrant lock that agent_WireProps gives the property files, so policy and property
  // work exclude each other.
  c.pPropsLock = &g_csProps;
  c.pnPolicyInterval = &g_nPolicyInterval;
  c.ptNextPolicy = &g_tNextPolicy;
  c.pfnDeployPass = [] { kst_ignore(deploy_CheckProducts(), "the pass is made again at the next cycle"); };
  c.pfnNoteEnforced = [](const std::wstring& id) {
    kst_ignore(deploy_SetLastPolicyEnforcement(g_szHistoryLogPath, id), "the time stamp is written again next cycle");
  };
  c.pfnAgentIniInt = [](const wchar_t* s, const wchar_t* k) { return agent_GetIniInt(s, k); };
  // The workers sleep until the due times they read before: they look again at the new ones.
  c.pfnLoadIntervals = [] {
    agent_LoadIntervals();
    agent_WakeWorkers();
  };
  c.pfnSetEventTrigger = [](int32_t enabled, int32_t maxEvents, int32_t delayMins) {
    g_bEventTriggerEnabled = enabled;
    g_nMaxEventsPerTrigger = maxEvents;
    g_nEventTriggerDelayMins = delayMins;
  };
  c.pfnSendTray = [](uint32_t n) { SendMessageToAgentUI(n, L"", 0); };
  // A listener that already runs is restarted rather than started again.
  c.pfnSetListener = [](bool bRun) {
    if (!bRun) {
      kst_ignore(http_Stop(), "the listener traces its failure");
    } else if (g_bHttpStarted) {
      kst_ignore(http_Restart(), "the listener traces its failure");  // a new port, if any
    } else {
      kst_ignore(http_Start(), "the listener traces its failure; the agent runs without wake-ups");
    }
  };
  policy_SetContext(std::move(c));
}
