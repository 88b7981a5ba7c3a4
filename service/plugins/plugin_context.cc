/*
 * Keeps the one PluginContext record of the process, with a neutral default behind each callback,
 * so a caller can invoke any of them unchecked. The slot builds that default on first use.
 * plugin_SetContext frees the old record, so a reference from plugin_Ctx must not be kept across
 * it.
 */
#include "service/plugins/plugin_context.h"

#include <chrono>
#include <memory>

namespace {
std::unique_ptr<PluginContext>& slot() {
  static std::unique_ptr<PluginContext> s = std::make_unique<PluginContext>();
  return s;
}
}  // namespace

PluginContext::PluginContext()
    : pfnAgentSoftwareID([] { return std::wstring(); }),
      pfnAgentDBDir([] { return std::wstring(); }),
      pfnMergedPolicyPath([] { return std::wstring(); }),
      pfnInfo([](uint32_t, std::wstring_view) {}),
      pfnLog([](std::wstring_view) {}),
      pfnNowMs([] {
        using namespace std::chrono;
        // Steady clock: a change of the wall time cannot stretch or shrink a measured call.
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
      }),
      pfnBudgetMs([] { return PLUGIN_DEFAULT_BUDGET_MS; }),
      pfnSetProperty([](const std::wstring&, const std::wstring&, const std::wstring&,
                        const std::wstring&) { return false; }),
      pfnRequestPluginDownload([](const std::wstring&) { return KST_OK; }),
      pfnStatusPath([] { return std::string(); }) {}

const PluginContext& plugin_Ctx() { return *slot(); }
void plugin_SetContext(PluginContext ctx) { slot() = std::make_unique<PluginContext>(std::move(ctx)); }

std::wstring plugin_MergedPolicyPath() { return plugin_Ctx().pfnMergedPolicyPath(); }
