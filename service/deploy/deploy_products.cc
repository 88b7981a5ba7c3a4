/*
 * Walks the policy's product list and turns each entry into an install, a queued request, a
 * removal or nothing. A product has to pass the enforce and platform tests, then
 * deploy_NeedsInstall compares it with the registered plugins, and deploy_StartInstall picks
 * between the package on disk and a fresh one. Requests go out only after the walk, since a later
 * product can displace an earlier one from the pending list. The retry count and the local-package
 * flag live in the history, which carries them from pass to pass.
 */
#include "service/deploy/deploy_products.h"

#include <vector>

#include "common/text.h"
#include "libs/comn/machine.h"
#include "libs/comn/misc.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_legacy.h"
#include "service/deploy/deploy_pending.h"
#include "service/deploy/deploy_request.h"
#include "service/deploy/deploy_settings.h"
#include "service/deploy/deploy_uninstall.h"
#include "service/plugins/plugin_list.h"

namespace {

constexpr size_t kLanguageChars = 99;

// "LegacyPreinstall" read and not empty: the detection library's name.
bool LegacyOf(const std::wstring& softwareId, std::wstring* library) {
  return deploy_PolicyString(softwareId, L"LegacyPreinstall", DEPLOY_VALUE_CHARS, library) && !library->empty();
}

// The language code the policy wants: the last component of "InstallPackage". A final
// backslash is passed over, so "P\1.0\0409\" wants 0409 as "P\1.0\0409" does.
std::wstring WantedLanguage(const std::wstring& softwareId) {
  std::wstring pkg;
  if (!deploy_PolicyString(softwareId, L"InstallPackage", DEPLOY_VALUE_CHARS, &pkg)) return L"";
  if (!pkg.empty() && pkg.back() == L'\\') pkg.pop_back();
  const size_t cut = pkg.rfind(L'\\');
  return pkg.substr(cut == std::wstring::npos ? 0 : cut + 1, kLanguageChars);
}

}  // namespace

int32_t deploy_IsPlatformAllowed(const std::wstring& softwareId) {
  std::wstring platforms;
  if (!deploy_PolicyString(softwareId, L"Platforms", DEPLOY_VALUE_CHARS, &platforms)) return 0;
  const DeployContext& c = deploy_Ctx();
  const std::wstring platform = c.pfnPlatform();
  // 0 is a match and 1 a mismatch; with other results the product is not admitted and no event is
  // raised.
  switch (qrvmcomn_IsPlatformMatch(platform.c_str(), platforms.c_str())) {
    case 0:
      return 1;
    case 1:
      if (deploy_PolicyInt(softwareId, L"ForceInstall", 0) != 0)
        deploy_RaiseEventOnce(softwareId, DEPLOY_EVENT_PLATFORM, 2216, 0x77, softwareId, c.pfnComputerName());
      return 0;
    default:
      return 0;
  }
}

int32_t deploy_MatchesPolicy(const PluginRecord* rec) {
  if (!rec) return 0;
  const DeployContext& c = deploy_Ctx();
  const std::wstring id = rec->szSoftwareID;
  // The agent is judged before "ForceInstall" is read, so its version counts even when nothing is
  // forced.
  if (text_EqualNoCase(id, c.pfnAgentSoftwareID())) {
    std::wstring version;
    if (!deploy_PolicyString(id, L"Version", DEPLOY_VERSION_CHARS, &version)) return 0;
    return text_EqualNoCase(version, c.pfnAgentVersion()) ? 1 : 0;
  }
  if (deploy_PolicyInt(id, L"ForceInstall", 0) == 0) return 1;
  // Version 2.1 of KstSmplW2100 in 0409 gives "KstSmplW2100\2.1\0409\", the form that the policy's
  // value is brought to below.
  const std::wstring installed = id + L"\\" + rec->szVersion + L"\\" + rec->szLanguageCode + L"\\";
  std::wstring wanted;
  if (!deploy_PolicyString(id, L"InstallPackage", DEPLOY_VALUE_CHARS, &wanted) || wanted.empty()) return 0;
  wchar_t buf[DEPLOY_VALUE_CHARS + 1] = {};
  // At most DEPLOY_VALUE_CHARS - 1 characters are copied, which leaves room for the added
  // backslash and the terminator. copy() writes no terminator, so the zeroed buffer supplies it.
  wanted.copy(buf, DEPLOY_VALUE_CHARS - 1);
  if (kst_failed(qrvmcomn_append_backslash_check(buf, DEPLOY_VALUE_CHARS + 1))) return 0;
  return text_EqualNoCase(installed, buf) ? 1 : 0;
}

int32_t deploy_NeedsInstall(const std::wstring& softwareId, qvSLL2 pending) {
  std::wstring library;
  const bool bLegacy = LegacyOf(softwareId, &library);
  const bool bForceInstall = deploy_PolicyInt(softwareId, L"ForceInstall", 0) != 0;
  const std::wstring wantedLanguage = WantedLanguage(softwareId);
  const std::wstring family = deploy_Family(softwareId), version = deploy_VersionPart(softwareId);

  bool bInstalled = false, bSuperseded = false, bDone = false;
  std::wstring removeId;  // a product of the same version in another language
  // The lock is held across the walk and the removal that follows it, as one step.
  qvSLL2 list = plugin_List();
  if (list) qvSLL2_Lock(list);
  plugin_Walk([&](PluginRecord* rec) {
    if (bDone) return false;
    const std::wstring rVersion = deploy_VersionPart(rec->szSoftwareID);
    for (int32_t i = 0; i < rec->nConflicts && i < PLUGIN_MAX_CONFLICTS; ++i) {
      if (deploy_Family(rec->aszConflicts[i]) != family) continue;
      // OtherPrd2000 naming WantedPr supersedes WantedPr1000 but not WantedPr2000, since an equal
      // version part is not enough.
      if (rVersion > version) bSuperseded = true;
      break;
    }
    // A registered product with a lower version part does not count as present: with KstSmplW2100
    // installed, KstSmplW3000 is still needed.
    if (deploy_Family(rec->szSoftwareID) != family || rVersion < version) return false;
    if (bLegacy || deploy_MatchesPolicy(rec) == 1) {
      bInstalled = bDone = true;
    } else if (rVersion == version && wantedLanguage != rec->szLanguageCode) {
      bDone = true;
      // The ID is copied and the removal put off until the walk has ended, because the removal
      // takes the record off the list being walked.
      if (bForceInstall) removeId = rec->szSoftwareID;
    }
    return false;
  });
  if (!removeId.empty())
    kst_ignore(deploy_ForceUninstall(removeId), "a stopping service ends the pass at its next step");
  if (list) qvSLL2_LockRelease(list);

  if (bLegacy && !bInstalled && !bForceInstall)
    kst_ignore(deploy_AddPending(pending, softwareId, true, library), "nothing is asked for it this pass");
  return bForceInstall && !bInstalled && !bSuperseded ? 1 : 0;
}

// Traced with a limit of 3 and a package on disk: pass 1 finds count 0, sets the flag and installs
// with count 1. Pass 2 sees the flag, clears it, sets count 1 and queues a fresh package. Passes 3
// and 4 install with counts 2 and 3, and pass 5 finds 3 < 3 false and raises the event.
KstStatus deploy_StartInstall(const std::wstring& softwareId, qvSLL2 pending) {
  const DeployContext& c = deploy_Ctx();
  const std::wstring history = c.pfnHistoryPath();
  std::wstring library;
  const bool bLegacy = LegacyOf(softwareId, &library);
  if (deploy_GetRequestStatus(history, softwareId) == DEPLOY_INSTALLING) return KST_OK;

  if (deploy_FileExists(deploy_PackageFile(softwareId, L"Install.pkg")) &&
      deploy_GetUseLocalPackage(history, softwareId) == 0) {
    const int32_t n = deploy_GetInstallRetryNum(history, softwareId);
    const int32_t limit = deploy_PolicyInt(softwareId, L"InstallRetryLimit", DEPLOY_DEFAULT_RETRY_LIMIT);
    if (n == 0) kst_ignore(deploy_SetUseLocalPackage(history, softwareId, 1), "the package is tried again");
    if (n < limit) {
      kst_ignore(deploy_SetInstallRetryNum(history, softwareId, n + 1), "one try more than counted");
      return c.pfnInstallPackage(softwareId);
    }
    deploy_RaiseEventOnce(softwareId, DEPLOY_EVENT_RETRY_LIMIT, 2202, 0x74, c.pfnComputerName(), softwareId);
    return KST_OK;
  }

  // Starting at 1 keeps the fresh package out of the n == 0 branch above, so it is retried up to
  // the limit.
  kst_ignore(deploy_SetInstallRetryNum(history, softwareId, 1), "the fresh package's first try");
  kst_ignore(deploy_SetUseLocalPackage(history, softwareId, 0), "the fresh package is untried");
  const uint32_t needKb = static_cast<uint32_t>(deploy_PolicyInt(softwareId, L"MinRequiredDiskSpace", 0));
  uint64_t freeBytes = 0;
  // The agent directory's file system: packages are unpacked below it.
  const std::wstring agentDir = c.pfnAgentDir();
  // The policy value is in KB, so the bytes are shifted by 10: 4,096,000 free bytes are 4000 KB,
  // too few for 5000. When the free space cannot be read, the check is passed over.
  if (needKb != 0 && !agentDir.empty() && qrvmcomn_get_disk_free_spaceW(agentDir.c_str(), &freeBytes) >= 0 &&
      (freeBytes >> 10) < needKb) {
    deploy_RaiseEventOnce(softwareId, DEPLOY_EVENT_DISK_SPACE, 2204, 0x75, c.pfnComputerName(), softwareId);
    return KST_OK;
  }
  return deploy_AddPending(pending, softwareId, bLegacy, library);
}

KstStatus deploy_CheckProducts() {
  qvSLL2 pending = nullptr;
  if (kst_failed(deploy_CreatePending(&pending))) return KST_E_FAIL;
  for (int n = 1;; ++n) {
    std::wstring id;
    // The first key that cannot be read ends the list, so an "ID3" without an "ID2" is not
    // reached; an empty value is only skipped.
    if (!deploy_PolicyString(L"SoftwareID", (L"ID" + std::to_wstring(n)).c_str(), DEPLOY_ID_CHARS, &id)) break;
    if (id.empty()) continue;
    const bool bEnforce = deploy_PolicyInt(id, L"EnforcePolicy", 0) != 0;
    const bool bUninstall = deploy_PolicyInt(id, L"ForceUninstall", 0) != 0;
    // This covers removal too: "ForceUninstall" has no effect on a product that is not admitted.
    if (!bEnforce || deploy_IsPlatformAllowed(id) == 0) continue;
    if (deploy_NeedsInstall(id, pending) == 1)
      kst_ignore(deploy_StartInstall(id, pending), "the next pass tries again");
    // A stopping service ends the pass here; what is pending goes out below.
    if (bUninstall && kst_failed(deploy_ForceUninstall(id))) break;
  }
  while (void* node = qvSLL2_XRemoveHead(pending)) {
    auto* e = static_cast<PendingInstall*>(node);
    const KstStatus st = e->bLegacy ? deploy_RequestLegacyPreinstall(e->szSoftwareID, e->szLegacyPreinstall)
                                    : deploy_RequestPackage(e->szSoftwareID);
    kst_ignore(st, "a request that did not go out is made again by the next pass");
    delete e;
  }
  deploy_FreePending(pending);
  return KST_OK;
}
