/*
 * Drives the properties call of each listed product, reports quarantined products as properties of
 * the agent, and installs a new library for a product. A collection walks the records first and
 * reports health afterwards, so the report includes what the calls just changed. An installation
 * copies the file, then updates the registry and the record, and finally lifts the quarantine.
 */
#include "service/plugins/plugin_collect.h"

#include "common/text.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/plugins/plugin_call.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"
#include "service/plugins/plugin_names.h"

void plugin_CollectProperties(const std::function<void(const PluginRecord&, int32_t)>& visit) {
  plugin_Walk([&](PluginRecord* rec) {
    const int32_t result = plugin_CallGetProperties(rec);
    // Runs before the record can be freed, so visit must not keep the reference.
    visit(*rec, result);
    // True tells the walk to drop this record, as its product is gone.
    return rec->bNotInstalled != 0;
  });
  plugin_ReportHealth();
  plugin_HealthPublish();
}

void plugin_ReportHealth() {
  const PluginContext& ctx = plugin_Ctx();
  const std::wstring agent = ctx.pfnAgentSoftwareID();
  if (agent.empty()) return;
  for (const PluginHealthEntry& e : plugin_HealthEntries()) {
    if (!e.bQuarantined) continue;
    // Goes straight to the writer, since no properties call is open for the agent and the gate
    // would refuse its ID.
    ctx.pfnSetProperty(agent, L"PluginHealth", e.szSoftwareID, L"quarantined");
    ctx.pfnSetProperty(agent, L"PluginHealth", e.szSoftwareID + L".Overruns", std::to_wstring(e.nOverruns));
    ctx.pfnSetProperty(agent, L"PluginHealth", e.szSoftwareID + L".LastMs", std::to_wstring(e.nLastMs));
  }
}

KstStatus plugin_OnPluginDownloaded(std::wstring_view softwareId, std::wstring_view pluginName,
                                    std::wstring_view unpackedFile) {
  const std::wstring name(pluginName);
  if (!pluginname_IsSafeName(name)) return KST_E_FAIL;
  const PluginContext& ctx = plugin_Ctx();
  // Stays KST_OK if no record matches, because the function below is then not run.
  KstStatus result = KST_OK;
  plugin_WithRecord(std::wstring(softwareId), [&](PluginRecord* rec) {
    const std::wstring path = std::wstring(rec->szInstalledPath) + L"/" + name;
    // Checked before the copy, so a path that would not fit the record with its terminator changes
    // nothing on disk.
    if (path.size() >= PLUGIN_PATH_CHARS) {
      result = KST_E_FAIL;
      return;
    }
    ctx.pfnInfo(0x7F, rec->szProductName);
    // The copy replaces the file through a temporary name: a failed copy leaves the old one.
    if (kst_failed(pfile_Copy(text_WideToUtf8(unpackedFile), text_WideToUtf8(path), true))) {
      ctx.pfnLog(L"The new plugin library of " + std::wstring(rec->szSoftwareID) +
                 L" could not be copied to " + path + L"; the old one stays.");
      result = KST_E_FAIL;
      return;
    }
    RegKey key;
    // A failed registry write does not undo the copy: the record still takes the new path, and
    // only the second notice is left out.
    const bool written =
        kst_succeeded(reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + rec->szSoftwareID, &key)) &&
        kst_succeeded(reg_SetString(&key, L"Plugin Path", path));
    text_CopyBounded(rec->szPluginPath, PLUGIN_PATH_CHARS, path);
    plugin_HealthRelease(rec->szSoftwareID);  // a new library is a new chance
    plugin_HealthSetState(rec->szSoftwareID, rec, L"loaded");
    if (written) ctx.pfnInfo(0x80, rec->szProductName);
  });
  plugin_HealthPublish();
  return result;
}
