/*
 * Builds typed packages out of policy values and puts them into the send queue to the server.
 * Build fills a package with name and value pairs, and the entry points hand the result to the
 * queue. Only the install package request keeps state: Throttled reads the product's status and
 * last stamp from the history first, and both are written again once the queue has taken the
 * package. The legacy entry point sends nothing itself when the detection library is already on
 * disk, but lets that library decide.
 */
#include "service/deploy/deploy_request.h"

#include <initializer_list>
#include <utility>

#include "libs/comn/misc.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_legacy.h"
#include "service/deploy/deploy_settings.h"

namespace {

using Items = std::initializer_list<std::pair<const wchar_t*, std::wstring>>;

// Returns a complete package or null. A half-filled one is freed here, so callers check for null
// only.
File2SendItem* Build(const wchar_t* type, Items items) {
  File2SendItem* pkg = asspipe_NewFile2SendItem(type);
  if (!pkg) return nullptr;
  for (const auto& [name, value] : items) {
    if (kst_failed(asspipe_AddInfo(pkg, name, value))) {
      asspipe_FreeFile2SendItemKeepFiles(pkg);
      return nullptr;
    }
  }
  return pkg;
}

bool Throttled(const std::wstring& history, const std::wstring& softwareId, const std::wstring& now) {
  switch (deploy_GetRequestStatus(history, softwareId)) {
    case DEPLOY_NEVER_REQUESTED:
    case DEPLOY_IDLE:
    case DEPLOY_FAILED:
      return false;
    case DEPLOY_REQUESTED:
    case DEPLOY_REQUESTED_OTHER:
    case DEPLOY_INSTALLING:
      // The stamps are subtracted as plain digits, not as seconds: from 10:00:00 to 11:00:00 on
      // one day is 10000 and still throttled, while 11:00:01 gives 10001 and passes.
      return deploy_StampValue(now) - deploy_StampValue(deploy_GetLastTimeRequest(history, softwareId)) <=
             DEPLOY_REQUEST_INTERVAL;
    default:  // a reboot is pending: nothing new until it is done
      return true;
  }
}

}  // namespace

int64_t deploy_StampValue(const std::wstring& stamp) {
  int64_t v = 0;
  // 18 digits at most, so the number never overflows; a stamp has 14.
  for (size_t i = 0; i < stamp.size() && i < 18 && stamp[i] >= L'0' && stamp[i] <= L'9'; ++i)
    v = v * 10 + (stamp[i] - L'0');
  return v;
}

KstStatus deploy_RequestPackage(const std::wstring& softwareId) {
  std::wstring path;
  // Read before the throttle, so a product without the policy value gets KST_E_NOT_FOUND whatever
  // its status.
  if (!deploy_PolicyString(softwareId, L"InstallPackage", DEPLOY_VALUE_CHARS, &path)) return KST_E_NOT_FOUND;
  const std::wstring history = deploy_Ctx().pfnHistoryPath();
  wchar_t now[32] = {};
  kst_ignore(qrvmcomn_CreateLocalTimeStampW(now, 32), "an empty stamp reads as 0 and never throttles");
  if (Throttled(history, softwareId, now)) return KST_OK;
  File2SendItem* pkg = Build(L"PackageRequest", {{L"Package", path}});
  if (!pkg) return KST_E_FAIL;
  // The history is written only after the queue took the package. Otherwise a refused request
  // would look outstanding and hold back the next try.
  if (KstStatus st = asspipe_QueuePackage(pkg); kst_failed(st)) return st;
  kst_ignore(deploy_SetLastTimeRequest(history, softwareId), "an unwritten stamp only lifts the throttle");
  kst_ignore(deploy_SetRequestStatus(history, softwareId, DEPLOY_REQUESTED), "the next pass may ask again");
  kst_ignore(deploy_SetInstallPackage(history, softwareId, path), "the history's copy is for reports only");
  return KST_OK;
}

KstStatus deploy_RequestLegacyPreinstall(const std::wstring& softwareId, const std::wstring& legacyPreinstall) {
  if (deploy_FileExists(deploy_PackageFile(softwareId, legacyPreinstall)))
    return deploy_CheckLegacyProduct(softwareId, legacyPreinstall);
  std::wstring path;
  if (!deploy_PolicyString(softwareId, L"LegacyInstallPath", DEPLOY_VALUE_CHARS, &path)) return KST_E_NOT_FOUND;
  File2SendItem* pkg = Build(L"LegacyPreinstallRequest",
                             {{L"SoftwareID", softwareId}, {L"LegacyPreinstall", legacyPreinstall}, {L"Package", path}});
  if (!pkg) return KST_E_FAIL;
  return asspipe_QueuePackage(pkg);
}

KstStatus deploy_RequestPluginDownload(const std::wstring& softwareId) {
  std::wstring path, name;
  if (!deploy_PolicyString(softwareId, L"PluginInstallPath", DEPLOY_VALUE_CHARS, &path) ||
      !deploy_PolicyString(softwareId, L"PluginName", DEPLOY_VALUE_CHARS, &name))
    return KST_E_FAIL;
  wchar_t buf[DEPLOY_VALUE_CHARS + 1] = {};
  // copy writes no terminator; the zeroed buffer supplies it, and stopping at DEPLOY_VALUE_CHARS -
  // 1 keeps one there within the length given to the next call.
  path.copy(buf, DEPLOY_VALUE_CHARS - 1);
  // "Plugins\KstSmplW2100" goes out as "Plugins\KstSmplW2100\".
  if (kst_failed(qrvmcomn_append_backslash_check(buf, DEPLOY_VALUE_CHARS))) return KST_E_FAIL;
  deploy_Ctx().pfnInfo(0x59, name);
  File2SendItem* pkg =
      Build(L"PluginDownloadRequest", {{L"SoftwareID", softwareId}, {L"PluginName", name}, {L"Package", buf}});
  if (!pkg) return KST_E_FAIL;
  return asspipe_QueuePackage(pkg);
}
