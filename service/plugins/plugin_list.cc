// PluginList: the full load from the registry, the load and unload requests, the refresh of
// the policy's conflicts, and the walks the other modules make.
#include <mutex>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"

namespace {

qvSLL2 g_list = nullptr;

// Empty when no policy path is set; otherwise the empty default makes a missing key read as empty
// too.
std::wstring policy_fact(const wchar_t* softwareId, const wchar_t* key) {
  const std::wstring file = plugin_MergedPolicyPath();
  if (file.empty()) return {};
  wchar_t buf[PLUGIN_PATH_CHARS] = {};
  qrvmcomn_GetProfileStringW(softwareId, key, L"", buf, PLUGIN_PATH_CHARS, file.c_str());
  return buf;
}

// Reads one subkey into a new record; logs and notes a refused entry. Null when refused.
PluginRecord* read_entry(const RegKey* root, const std::wstring& name) {
  RegKey sub;
  if (kst_failed(reg_OpenKey(root, name, &sub))) return nullptr;
  PluginRecord* rec = plugin_NewRecord();
  if (!rec) return nullptr;
  std::wstring why;
  if (kst_succeeded(plugin_ReadRecord(&sub, rec, &why))) return rec;
  plugin_FreeRecord(rec);
  plugin_Ctx().pfnLog(L"The plugin entry " + name + L" was skipped: " + why + L".");
  // Filed under the subkey's name, because the Software ID in the refused record may be missing or
  // the very value that was refused.
  plugin_HealthSetState(name, nullptr, L"skipped: " + why);
  return nullptr;
}

}  // namespace

qvSLL2 plugin_List() { return g_list; }

KstStatus plugin_CreateList() {
  // A list that already exists is kept and only loaded again.
  if (!g_list && kst_failed(qvSLL2_Create(&g_list))) return KST_E_FAIL;
  // A machine where no product registered yet has no root key: the agent still starts (with
  // an empty list) so that it reports the machine and can receive its products.
  if (kst_failed(plugin_LoadList()))
    plugin_Ctx().pfnLog(L"No product plugins are registered (the registry has no plugin key).");
  return KST_OK;
}

// The root key is opened and counted before the old list is emptied, so a missing root or one
// without subkeys leaves the records in place.
KstStatus plugin_LoadList() {
  plugin_Ctx().pfnInfo(0x23, {});
  RegKey root;
  if (kst_failed(reg_OpenKey(REG_HKLM, PLUGIN_ROOT_KEY, &root))) return KST_E_FAIL;
  RegKeyInfo info;
  if (kst_failed(reg_QueryInfoKey(&root, &info)) || info.nSubKeys == 0) return KST_OK;
  plugin_EmptyList();
  plugin_HealthBeginLoad();
  // Counts down because the probe may unregister a product and so delete its subkey. With three
  // entries, deleting index 2 leaves 1 and 0 where they were; counting up would skip the one that
  // moved down.
  for (uint32_t i = info.nSubKeys; i-- > 0;) {
    std::wstring name;
    if (kst_failed(reg_EnumKey(&root, i, &name)) || name.size() >= PLUGIN_PATH_CHARS) break;
    PluginRecord* rec = read_entry(&root, name);
    if (!rec) continue;
    plugin_ProbeInterface(rec);
    qvSLL2_XInsertTail(g_list, rec);
  }
  plugin_HealthPublish();
  return KST_OK;
}

void plugin_EmptyList() {
  if (!g_list) return;
  while (void* node = qvSLL2_XRemoveHead(g_list)) plugin_FreeRecord(static_cast<PluginRecord*>(node));
}

void plugin_FreeList() {
  if (!g_list) return;
  plugin_EmptyList();
  qvSLL2_Release(g_list);
  g_list = nullptr;
}

// Visits the records to the end, with no early stop, so a search has to remember that it already
// matched. The lock is held while fn runs, which makes a slow fn hold up other users of the list.
void plugin_Walk(const std::function<bool(PluginRecord*)>& fn) {
  if (!g_list) return;
  void* node = qvSLL2_XGetHead(g_list, 1, 1);
  while (!qvLL2_XIsEnd(node)) {
    // Read first, because the node may be unlinked and freed below.
    void* next = qvLL2_XGetNext(node);
    auto* rec = static_cast<PluginRecord*>(node);
    if (fn(rec)) {
      qvLL2_XRemove(node);
      plugin_FreeRecord(rec);
    }
    node = next;
  }
  qvSLL2_LockRelease(g_list);
}

// The record may be freed once the lock is gone, so fn must not keep the pointer.
bool plugin_WithRecord(const std::wstring& softwareId, const std::function<void(PluginRecord*)>& fn) {
  bool found = false;
  plugin_Walk([&](PluginRecord* rec) {
    if (found || !text_EqualNoCase(rec->szSoftwareID, softwareId)) return false;
    found = true;
    fn(rec);
    return false;
  });
  return found;
}

void plugin_RefreshConflicts() {
  plugin_Walk([](PluginRecord* rec) {
    // Without a "Platforms" value the flag stays 0 and the next refresh asks again. Once it is
    // set, a later change of "Conflicts" is not picked up until the record is read anew.
    if (rec->bHasPlatforms || policy_fact(rec->szSoftwareID, L"Platforms").empty()) return false;
    rec->bHasPlatforms = 1;
    const std::wstring conflicts = policy_fact(rec->szSoftwareID, L"Conflicts");
    if (!conflicts.empty()) plugin_ParseConflicts(conflicts, rec);
    return false;
  });
}

bool plugin_LoadRequest(const std::wstring& softwareId) {
  if (!g_list || softwareId.empty()) return false;
  // Held from the removal to the insert, so no other walk finds the product missing in between.
  // plugin_Walk takes the same lock again inside, so it has to be re-entrant.
  qvSLL2_Lock(g_list);
  bool removed = false;
  plugin_Walk([&](PluginRecord* rec) {
    if (removed || !text_EqualNoCase(rec->szSoftwareID, softwareId)) return false;
    removed = true;
    return true;
  });
  bool loaded = false;
  RegKey root;
  if (kst_succeeded(reg_OpenKey(REG_HKLM, PLUGIN_ROOT_KEY, &root))) {
    if (PluginRecord* rec = read_entry(&root, softwareId)) {
      // Probed at once, so that a wide plugin is called through its own interface.
      plugin_HealthRelease(rec->szSoftwareID);
      plugin_ProbeInterface(rec);
      if (rec->bNotInstalled) {
        plugin_FreeRecord(rec);  // unregistered by the probe
      } else {
        qvSLL2_XInsertTail(g_list, rec);
        loaded = true;
      }
    }
  }
  // Only when an old record went and no new one came. The null record keeps the name and version
  // already in the health entry.
  if (!loaded && removed) plugin_HealthSetState(softwareId, nullptr, L"unloaded");
  qvSLL2_LockRelease(g_list);
  plugin_HealthPublish();
  return loaded;
}

bool plugin_UnloadRequest(const std::wstring& softwareId) {
  bool found = false;
  plugin_Walk([&](PluginRecord* rec) {
    if (found || !text_EqualNoCase(rec->szSoftwareID, softwareId)) return false;
    found = true;
    // Must come before the return of true, after which the walk frees rec.
    plugin_HealthSetState(rec->szSoftwareID, rec, L"unloaded");
    return true;
  });
  if (found) plugin_HealthPublish();
  return found;
}
