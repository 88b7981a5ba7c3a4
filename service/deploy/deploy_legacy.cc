/*
 * Decides what happens to a legacy product from the answer of its detection library. The library
 * is asked first and a failure there ends the check, so the policy is read only once the library
 * has loaded. From there one of three ways is taken: a package request, a rebuild of the plugin
 * list, or the removal, which drops the registry entry before it starts the stored command.
 */
#include "service/deploy/deploy_legacy.h"

#include <utility>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/uaconv/uaconv.h"
#include "platform/dylib.h"
#include "platform/registry.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_request.h"
#include "service/deploy/deploy_settings.h"
#include "service/deploy/deploy_uninstall.h"
#include "service/plugins/plugin_list.h"

namespace {

using IsSoftwareInstalledFn = int (*)(const char*);

// The library's answer: 1 installed, 0 not (also without the export), a failure when it cannot
// be asked.
KstStatus AskLibrary(const std::wstring& softwareId, const std::wstring& legacyPreinstall, bool* pbInstalled) {
  char id8[260];
  if (StandardUtoA(softwareId.c_str(), id8, 260) < 0) return KST_E_FAIL;
  const std::wstring file = deploy_PackageFile(softwareId, legacyPreinstall);
  PDylib lib;
  if (file.empty() || kst_failed(pdylib_Load(text_WideToUtf8(file), &lib))) return KST_E_FAIL;
  void* sym = nullptr;
  *pbInstalled = false;
  // A library without the export leaves the answer at not installed, which with "ForceInstall"
  // leads to a package request. Any nonzero result counts as installed, not just 1.
  if (kst_succeeded(pdylib_Symbol(lib, "IsSoftwareInstalled", &sym)) && sym)
    *pbInstalled = reinterpret_cast<IsSoftwareInstalledFn>(sym)(id8) != 0;
  // The answer is already copied, and sym must not be called after this.
  pdylib_Free(lib);
  return KST_OK;
}

KstStatus RemoveLegacy(const std::wstring& softwareId, bool bReboot) {
  const DeployContext& c = deploy_Ctx();
  RegKey key;
  if (kst_failed(reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + softwareId, &key)))
    return KST_E_NOT_FOUND;
  std::wstring command;
  // Stored as UTF-16 with its terminator: a longer value is refused, never cut.
  const KstStatus read = reg_GetString(&key, L"Uninstall Command", &command, 2 * (DEPLOY_COMMAND_CHARS + 1));
  reg_CloseKey(&key);
  // Only reports; the next test returns for this status too.
  if (read == KST_E_MORE_DATA)
    log_errorW(L"kstsvc", L"the removal command of %ls is longer than %zu characters and is refused",
               softwareId.c_str(), DEPLOY_COMMAND_CHARS);
  // Leaves before anything is changed, so an entry without a usable command stays registered.
  if (kst_failed(read) || command.empty()) return KST_E_NOT_FOUND;
  kst_ignore(plugin_Unregister(softwareId), "the entry is read no more once the product is gone");
  c.pfnReloadPlugins();
  PProcess process;
  if (kst_failed(deploy_StartRemoval(command, &process))) return KST_OK;  // the entry is gone already
  kst_ignore(pproc_WaitForInputIdle(process, 10000), "returns at once here");
  // The process is moved into the watcher, so the wait above has to come first.
  if (softwareId != c.pfnAgentSoftwareID()) deploy_WatchRemoval(std::move(process), softwareId, bReboot);
  kst_ignore(deploy_SetRequestStatus(c.pfnHistoryPath(), softwareId, DEPLOY_IDLE), "reports only");
  return KST_OK;
}

}  // namespace

KstStatus deploy_CheckLegacyProduct(const std::wstring& softwareId, const std::wstring& legacyPreinstall) {
  bool bInstalled = false;
  if (KstStatus st = AskLibrary(softwareId, legacyPreinstall, &bInstalled); kst_failed(st)) return st;
  const bool bForceInstall = deploy_PolicyInt(softwareId, L"ForceInstall", 0) != 0;
  const bool bForceUninstall = deploy_PolicyInt(softwareId, L"ForceUninstall", 0) != 0;
  const bool bReboot = deploy_PolicyInt(softwareId, L"ForceUninstallReboot", 0) != 0;
  if (!bInstalled) return bForceInstall ? deploy_RequestPackage(softwareId) : KST_OK;
  if (!bForceUninstall) {
    deploy_Ctx().pfnReloadPlugins();
    return KST_OK;
  }
  return RemoveLegacy(softwareId, bReboot);
}
