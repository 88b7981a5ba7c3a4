// The enforcement cycle and its timer.
#include "service/policy/policy_enforce.h"

#include <cwchar>
#include <ctime>
#include <mutex>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/clock.h"
#include "service/plugins/plugin_call.h"
#include "service/plugins/plugin_list.h"
#include "service/policy/policy_context.h"

namespace {

// Runs one enforcement cycle and the timer that repeats it. A cycle does the deployment pass, then
// walks the plugin records and makes the policy call of those products whose merged policy has a
// nonzero "EnforcePolicy". Under a new policy, a successful call of the agent's own plugin is
// followed by the takeover, which clamps the intervals in Agent.ini before they are loaded. Paths,
// clock, timer state and effects come from the policy context.
void TakeOverAgentSettings() {
  const PolicyContext& ctx = policy_Ctx();
  policy_ClampAgentIntervals();
  ctx.pfnLoadIntervals();
  const std::wstring merged = ctx.pfnMergedPath();
  const std::wstring events = ctx.pfnAgentSoftwareID() + L"\\Events";
  auto read = [&](const wchar_t* key) {
    // With no merged file all three values are 0, and the trigger is still set with them.
    return merged.empty() ? 0 : qrvmcomn_GetProfileInt(events.c_str(), key, 0, merged.c_str());
  };
  ctx.pfnSetEventTrigger(read(L"AgPlcyEnableEventTrigger"), read(L"AgPlcyMaxEventsPerTrigger"),
                         read(L"AgPlcyEventTriggerDelayMins"));
  ctx.pfnSendTray(ctx.pfnAgentIniInt(L"Agent", L"ShowAgentUI") ? 2 : 3);
  ctx.pfnSetListener(ctx.pfnAgentIniInt(L"Network", L"bEnableAgentPing") != 0);
}

// Clamps one Agent.ini interval to [lo, hi]; a missing key is left alone.
void Clamp(const std::wstring& ini, const wchar_t* section, const wchar_t* key, int32_t lo, int32_t hi) {
  wchar_t buf[64] = {};
  // Text that is no number goes on as 0: "abc" becomes 1 where lo is 1.
  if (qrvmcomn_GetProfileStringW(section, key, L"", buf, 64, ini.c_str()) < 0 || !buf[0]) return;
  const int32_t v = text_ToInt(buf);
  const int32_t c = v < lo ? lo : v > hi ? hi : v;
  if (c == v) return;
  const std::wstring text = std::to_wstring(c);
  if (qrvmcomn_WriteProfileStringW(section, key, text.c_str(), ini.c_str()) < 0) return;
  policy_Ctx().pfnLog(std::wstring(L"The policy's ") + key + L" of " + buf + L" is outside what the agent can use; " +
                      text + L" is used.");
}

}  // namespace

void policy_ClampAgentIntervals() {
  const std::wstring ini = policy_Ctx().pfnAgentIniPath();
  if (ini.empty()) return;
  Clamp(ini, L"Network", L"CheckNetworkMessageInterval", POLICY_MIN_INTERVAL, POLICY_MAX_COMM_INTERVAL);
  Clamp(ini, L"Agent", L"PropsRefreshInterval", POLICY_MIN_INTERVAL, INT32_MAX);
}

KstStatus policy_Enforce(int32_t bNewPolicy) {
  const PolicyContext& ctx = policy_Ctx();
  ctx.pfnDeployPass();
  const std::wstring merged = ctx.pfnMergedPath();
  const std::wstring own = ctx.pfnAgentSoftwareID();
  // Stays unlocked when the context has no lock; otherwise it is held for the whole walk, plugin
  // calls and takeover included.
  std::unique_lock<std::recursive_mutex> props;
  if (ctx.pPropsLock) props = std::unique_lock<std::recursive_mutex>(*ctx.pPropsLock);
  plugin_Walk([&](PluginRecord* rec) {
    if (merged.empty() || qrvmcomn_GetProfileInt(rec->szSoftwareID, L"EnforcePolicy", 0, merged.c_str()) == 0)
      return false;
    const int32_t result = plugin_CallEnforcePolicy(rec);
    rec->nLastEnforceResult = result;
    // Tested before the result, so a product that went away is neither taken over nor noted as
    // enforced.
    if (rec->bNotInstalled) return true;  // unregistered during its call
    if (result == 0) return false;
    if (bNewPolicy && !own.empty() && text_EqualNoCase(rec->szSoftwareID, own)) TakeOverAgentSettings();
    ctx.pfnNoteEnforced(rec->szSoftwareID);
    return false;
  });
  return KST_OK;
}

int32_t policy_CheckTimer() {
  const PolicyContext& ctx = policy_Ctx();
  const int64_t now = ctx.pfnNow();
  // A due time equal to now counts as due, and a stored 0 runs the cycle at the first check.
  if (now < ctx.ptNextPolicy->load()) return 0;
  kst_ignore(policy_Enforce(0), "the cycle always succeeds");
  // The clock after the cycle: a long cycle does not make the next one due at once.
  const int32_t period = ctx.pnPolicyInterval->load();
  // A period of 0 or less would leave the timer due at every check, so the default stands in.
  const int64_t next = ctx.pfnNow() + (period > 0 ? period : POLICY_DEFAULT_INTERVAL);
  ctx.ptNextPolicy->store(next);
  ctx.pfnInfo(0x28, policy_TimerText(next));
  return 1;
}

std::wstring policy_TimerText(int64_t t) {
  std::tm tm{};
  if (!pclock_ToLocal(t, &tm)) return L"\n";
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%02d:%02d:%02d %04d\n", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}
