/*
 * Counts down and deletes package folders on disk and resets history sections; a folder's name
 * doubles as its product's section id. Each function collects its names first, then changes the
 * entries one by one, and a failed write or delete does not stop the loop.
 */
#include "service/deploy/deploy_ageing.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/files.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"

KstStatus deploy_AgePackages() {
  const DeployContext& c = deploy_Ctx();
  const std::wstring db = c.pfnAgentDBDir();
  // Without this exit the path below would be "/Data" at the file system root, and folders there
  // would be deleted.
  if (db.empty()) return KST_OK;
  const std::string data = text_WideToUtf8(db + L"/Data");
  std::vector<std::string> dirs;
  PFileFind* handle = nullptr;
  PFileFindData entry;
  for (KstStatus st = pfile_FindFirst(data + "/*", &handle, &entry); st == KST_OK; st = pfile_FindNext(handle, &entry)) {
    if (entry.szName == "." || entry.szName == "..") continue;
    // A link is not a folder of ours, whatever it points at.
    if (pfile_KindOf(data + "/" + entry.szName, false) == PFileKind::Directory) dirs.push_back(entry.szName);
  }
  // The walk is over before the first deletion, so removing folders cannot disturb it.
  pfile_FindClose(handle);

  const std::wstring history = c.pfnHistoryPath();
  for (const std::string& name : dirs) {
    const std::wstring dir = text_Utf8ToWide(data + "/" + name), pkg = dir + L"/Install.pkg";
    // A stored 2 becomes 1 in this run and 0 in the next; the run after that deletes the folder.
    const int32_t left = qrvmcomn_GetProfileInt(L"Install", L"MaxReboots", 0, pkg.c_str());
    if (left > 0) {
      kst_ignore(KstStatus(qrvmcomn_WriteProfileStringW(L"Install", L"MaxReboots", std::to_wstring(left - 1).c_str(),
                                                        pkg.c_str())),
                 "a count that stays lets the package live one start longer");
      continue;
    }
    kst_ignore(qrvmcomn_deltree(dir.c_str()), "what could not be removed is tried at the next start");
    // Set even when the deletion failed, so an idle product may still have its folder.
    kst_ignore(deploy_SetRequestStatus(history, text_Utf8ToWide(name), DEPLOY_IDLE), "reset again below");
  }
  return KST_OK;
}

KstStatus deploy_ResetHistory() {
  const std::wstring history = deploy_Ctx().pfnHistoryPath();
  std::vector<std::wstring> sections;
  // An empty path or a negative result leaves the history untouched and still returns KST_OK.
  if (history.empty() || qrvmcomn_ReadProfileSectionNames(history.c_str(), &sections) < 0) return KST_OK;
  for (const std::wstring& id : sections) {
    // The four writes are independent, so a section can end up partly reset.
    kst_ignore(deploy_SetInstallRetryNum(history, id, 0), "the history is best effort");
    kst_ignore(deploy_SetUseLocalPackage(history, id, 0), "the history is best effort");
    kst_ignore(deploy_ClearEventMask(history, id), "the history is best effort");
    kst_ignore(deploy_SetRequestStatus(history, id, DEPLOY_IDLE), "the history is best effort");
  }
  return KST_OK;
}
