/*
 * Keeps a pass's package requests free of products that exclude each other. A new product is
 * compared with the entries already listed in two sweeps: the first applies the new product's own
 * conflicts, the second applies the entries' conflicts and the one-per-family rule. What survives
 * keeps the order in which it was added. Entries are heap objects that stay on the list until a
 * sweep, deploy_FreePending or the code that takes them off deletes them.
 */
#include "service/deploy/deploy_pending.h"

#include <memory>
#include <new>
#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "service/deploy/deploy_settings.h"

namespace {

std::vector<std::wstring> SplitConflicts(const std::wstring& softwareId, const std::wstring& value) {
  std::vector<std::wstring> out;
  size_t dropped = 0, pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(L'|', pos);
    if (end == std::wstring::npos) end = value.size();
    // Empty pieces are skipped and do not count towards the limit: "||BbbbBbbb||" gives one name.
    if (end > pos) {
      if (out.size() < DEPLOY_MAX_CONFLICTS) out.push_back(value.substr(pos, end - pos));
      else ++dropped;
    }
    pos = end + 1;
  }
  if (dropped)
    log_errorW(L"kstsvc", L"product %ls names more than %d conflicting products; %zu were dropped",
               softwareId.c_str(), DEPLOY_MAX_CONFLICTS, dropped);
  return out;
}

// One walk under the list's lock: verdict(entry) gives 1 to take the entry out and free it, 2 to
// end the walk, 0 to keep it.
template <typename Fn>
void Sweep(qvSLL2 list, Fn verdictOf) {
  void* node = qvSLL2_XGetHead(list, 1, 1);
  while (!qvLL2_XIsEnd(node)) {
    // Read before the verdict, because deleting the entry takes its link with it.
    void* next = qvLL2_XGetNext(node);
    auto* e = static_cast<PendingInstall*>(node);
    const int verdict = verdictOf(e);
    if (verdict == 1) {
      qvLL2_XRemove(node);
      delete e;
    } else if (verdict == 2) {
      break;
    }
    node = next;
  }
  qvSLL2_LockRelease(list);
}

}  // namespace

KstStatus deploy_CreatePending(qvSLL2* list) { return kst_failed(qvSLL2_Create(list)) ? KST_E_FAIL : KST_OK; }

void deploy_FreePending(qvSLL2 list) {
  if (!list) return;
  while (void* n = qvSLL2_XRemoveHead(list)) delete static_cast<PendingInstall*>(n);
  qvSLL2_Release(list);
}

KstStatus deploy_AddPending(qvSLL2 list, const std::wstring& softwareId, bool bLegacy,
                            const std::wstring& legacyPreinstall) {
  if (!list || softwareId.empty()) return KST_E_INVALID_ARG;
  std::wstring value;
  const bool bRead = deploy_PolicyString(softwareId, L"Conflicts", DEPLOY_VALUE_CHARS, &value);
  const std::vector<std::wstring> conflicts = SplitConflicts(softwareId, value);
  // Version parts are compared as text: "0900" is below "1000" because both have four digits.
  const std::wstring family = deploy_Family(softwareId), version = deploy_VersionPart(softwareId);

  // What the new product supersedes by its conflicts: those families up to its own version part.
  for (const std::wstring& x : conflicts) {
    const std::wstring xFamily = deploy_Family(x);
    Sweep(list, [&](PendingInstall* e) {
      return deploy_Family(e->szSoftwareID) == xFamily && deploy_VersionPart(e->szSoftwareID) <= version ? 1 : 0;
    });
  }
  bool bRefused = false;
  Sweep(list, [&](PendingInstall* e) {
    const std::wstring eVersion = deploy_VersionPart(e->szSoftwareID);
    for (int32_t i = 0; i < e->nConflicts; ++i) {
      if (deploy_Family(e->aszConflicts[i]) != family) continue;
      // A tie goes to the new product: BbbbBbbb1000 replaces an AaaaAaaa1000 that names its
      // family, while AaaaAaaa3000 would refuse BbbbBbbb2000.
      if (eVersion <= version) return 1;
      bRefused = true;
      break;
    }
    if (deploy_Family(e->szSoftwareID) == family) {
      // Here a tie goes to the entry on the list, so the same product is queued once.
      if (eVersion >= version) {
        bRefused = true;
        return 2;
      }
      return 1;
    }
    return 0;
  });
  if (bRefused) return bRead ? KST_OK : KST_E_NOT_FOUND;

  auto* e = new (std::nothrow) PendingInstall{};
  if (!e) return bRead ? KST_OK : KST_E_FAIL;
  text_CopyBounded(e->szSoftwareID, DEPLOY_ID_CHARS, softwareId);
  e->bLegacy = bLegacy ? 1 : 0;
  if (bLegacy) text_CopyBounded(e->szLegacyPreinstall, DEPLOY_ID_CHARS, legacyPreinstall);
  // SplitConflicts returns at most DEPLOY_MAX_CONFLICTS names, so the index below stays inside
  // aszConflicts.
  e->nConflicts = static_cast<int32_t>(conflicts.size());
  for (size_t i = 0; i < conflicts.size(); ++i) text_CopyBounded(e->aszConflicts[i], DEPLOY_ID_CHARS, conflicts[i]);
  qvSLL2_XInsertTail(list, e);
  return KST_OK;
}
