/*
 * Holds the one process-wide PolicyContext and builds the policy paths from it. policy_Ctx hands
 * out a reference into the current record, and policy_SetContext destroys that record when it
 * installs the next, so a reference must not be kept across the change.
 */
#include "service/policy/policy_context.h"

#include <ctime>
#include <memory>

#include "service/store/store_ini.h"

namespace {
std::unique_ptr<PolicyContext>& slot() {
  static std::unique_ptr<PolicyContext> s = std::make_unique<PolicyContext>();
  return s;
}
}  // namespace

// Each callback gets a callable default, since calling an empty std::function throws; an unwired
// folder or file reads as an empty path.
PolicyContext::PolicyContext()
    : pUnwired(std::make_shared<Unwired>()),
      pfnAgentDBDir([] { return std::wstring(); }),
      pfnUnpackDir([] { return std::wstring(); }),
      pfnAgentIniPath([] { return std::wstring(); }),
      pfnMergedPath([] { return std::wstring(); }),
      pfnAgentSoftwareID([] { return std::wstring(); }),
      ppPartList(&pUnwired->parts),
      pfnNow([] { return static_cast<int64_t>(std::time(nullptr)); }),
      pfnInfo([](uint32_t, std::wstring_view) {}),
      pfnLog([](std::wstring_view) {}),
      pnPolicyInterval(&pUnwired->nPolicyInterval),
      ptNextPolicy(&pUnwired->tNextPolicy),
      pfnDeployPass([] {}),
      pfnNoteEnforced([](const std::wstring&) {}),
      pfnAgentIniInt([](const wchar_t*, const wchar_t*) { return 0; }),
      pfnLoadIntervals([] {}),
      pfnSetEventTrigger([](int32_t, int32_t, int32_t) {}),
      pfnSendTray([](uint32_t) {}),
      pfnSetListener([](bool) {}) {}

const PolicyContext& policy_Ctx() { return *slot(); }

void policy_SetContext(PolicyContext ctx) { slot() = std::make_unique<PolicyContext>(std::move(ctx)); }

std::wstring policy_Dir() {
  const std::wstring db = policy_Ctx().pfnAgentDBDir();
  // An unknown database folder stays empty here and in policy_PathIn, so no path is built from the
  // bare name.
  return db.empty() ? std::wstring() : storeini_Join(db, L"Policy");
}

std::wstring policy_PathIn(std::wstring_view name) {
  const std::wstring dir = policy_Dir();
  return dir.empty() ? std::wstring() : storeini_Join(dir, std::wstring(name));
}
