// What the plugin modules need from the rest of the service, in one record: the agent's own
// Software ID, the database directory (task files), the merged policy file, the numbered and
// the free-text log, the clock of the call budget, the property writer and the calls into the
// scheduler and deployment. The service sets it once at start-up before any worker thread
// runs (service/core/agent_plugins.cc); tests set their own. Every field has a default.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"

constexpr uint32_t PLUGIN_DEFAULT_BUDGET_MS = 120000;  // one properties or policy call
constexpr int32_t PLUGIN_QUARANTINE_OVERRUNS = 3;      // overruns in a row that quarantine

struct PluginContext {
  PluginContext();

  std::function<std::wstring()> pfnAgentSoftwareID;
  std::function<std::wstring()> pfnAgentDBDir;  // "/" form, no final "/"
  // The merged policy file ("Platforms", "Conflicts", "PluginVersion", the policy values).
  // The policy store builds it; until then the path may name a file that does not exist,
  // which reads as empty everywhere.
  std::function<std::wstring()> pfnMergedPolicyPath;
  // A numbered message of the resource library with its one text argument.
  std::function<void(uint32_t nMessage, std::wstring_view text)> pfnInfo;
  // A line of our own (refused entries, overruns, quarantine), for the agent log.
  std::function<void(std::wstring_view line)> pfnLog;
  std::function<int64_t()> pfnNowMs;        // a monotonic clock, milliseconds
  std::function<uint32_t()> pfnBudgetMs;    // the budget of one properties or policy call
  // Stores one product property ("<Software ID>\<section>", key, text); the service's
  // props_SetProductProperty. Called only while a properties call is under way.
  std::function<bool(const std::wstring& softwareId, const std::wstring& section,
                     const std::wstring& key, const std::wstring& value)>
      pfnSetProperty;
  // Deployment asks the server for the library the policy names (its "PluginVersion" differs
  // from the library's stamp). Does nothing until deployment exists.
  std::function<KstStatus(const std::wstring& softwareId)> pfnRequestPluginDownload;
  // Where the service publishes the plugin states for kstctl; empty: not published.
  std::function<std::string()> pfnStatusPath;
};

const PluginContext& plugin_Ctx();
// Replaces the record; only while no other thread uses the plugin modules.
void plugin_SetContext(PluginContext ctx);

// The merged policy file as the plugin modules read it: the named seam the policy store fills.
std::wstring plugin_MergedPolicyPath();
