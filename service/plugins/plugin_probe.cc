// The probe of a plugin library at a full load, and the installed check every call makes.
// Three failures are told apart in the log and the published state: the library file is
// missing (the product is unregistered), the library does not load, or it loads but exports
// none of the calls of its interface.
#include "kestrane/plugin.h"
#include "common/text.h"
#include "platform/dylib.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"

namespace {

template <typename Fn>
Fn symbol(const PDylib& lib, const char* name) {
  void* p = nullptr;
  return kst_succeeded(pdylib_Symbol(lib, name, &p)) ? reinterpret_cast<Fn>(p) : nullptr;
}

bool has_any_call(const PDylib& lib, bool bUnicode) {
  const char* const wide[] = {KSPLUGIN_NAME_GET_PROPERTIES_W, KSPLUGIN_NAME_ENFORCE_POLICY_W,
                              KSPLUGIN_NAME_ENFORCE_TASK_W};
  const char* const narrow[] = {KSPLUGIN_NAME_GET_PROPERTIES, KSPLUGIN_NAME_ENFORCE_POLICY,
                                KSPLUGIN_NAME_ENFORCE_TASK};
  for (const char* name : bUnicode ? wide : narrow)
    if (symbol<void*>(lib, name)) return true;
  return false;
}

}  // namespace

int32_t plugin_IsInstalled(PluginRecord* rec, const PDylib* lib) {
  if (!rec || !lib || !lib->pHandle) return 0;
  auto fn = symbol<KsIsSoftwareInstalled>(*lib, KSPLUGIN_NAME_IS_SOFTWARE_INSTALLED);
  if (!fn || fn() != 0) return 1;
  kst_ignore(plugin_Unregister(rec->szSoftwareID), "a product left registered is probed again at the next load");
  rec->bNotInstalled = 1;
  plugin_HealthSetState(rec->szSoftwareID, rec, L"not installed");
  return 0;
}

void plugin_ProbeInterface(PluginRecord* rec) {
  rec->bUnicode = 0;
  PDylib lib;
  PDylibError err;
  if (kst_failed(pdylib_Load(text_WideToUtf8(rec->szPluginPath), &lib, &err))) {
    if (err.nSystemError == PDYLIB_ERROR_MOD_NOT_FOUND) {
      plugin_Ctx().pfnLog(std::wstring(L"The plugin library of ") + rec->szSoftwareID + L" (" +
                          rec->szPluginPath + L") is missing; the product is unregistered.");
      kst_ignore(plugin_Unregister(rec->szSoftwareID), "a product left registered is probed again at the next load");
      rec->bNotInstalled = 1;
      plugin_HealthSetState(rec->szSoftwareID, rec, L"file missing");
    } else {
      plugin_Ctx().pfnLog(std::wstring(L"The plugin library of ") + rec->szSoftwareID +
                          L" does not load: " + text_Utf8ToWide(err.text));
      plugin_HealthSetState(rec->szSoftwareID, rec, L"load failed: " + text_Utf8ToWide(err.text));
    }
    return;
  }
  if (plugin_IsInstalled(rec, &lib) != 1) return;
  if (auto fn = symbol<KsIsInterfaceUnicode>(lib, KSPLUGIN_NAME_IS_INTERFACE_UNICODE))
    rec->bUnicode = fn() != 0;
  if (!has_any_call(lib, rec->bUnicode)) {
    plugin_Ctx().pfnLog(std::wstring(L"The plugin library of ") + rec->szSoftwareID +
                        L" exports none of the plugin calls of its interface.");
    plugin_HealthSetState(rec->szSoftwareID, rec, L"no exports");
    return;
  }
  plugin_HealthSetState(rec->szSoftwareID, rec, L"loaded");
}
