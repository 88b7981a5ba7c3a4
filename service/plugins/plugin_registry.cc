// The registry entries of product plugins: reading one into a record with its defaults and the
// merged policy's facts, the checks that keep its names inside their folders, and the removal
// of an entry whose product is gone.
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_list.h"
#include "service/plugins/plugin_names.h"

namespace {

// Larger than PLUGIN_PATH_CHARS, so an entry whose path is too long for plugin_ReadRecord can
// still have its library path read at removal.
constexpr uint32_t kUnregisterPathChars = 300;

// Guards g_agentPluginVersion, which plugin_ReadRecord writes and AgentPluginVersion copies out
// under the lock.
std::mutex g_agentVersionMutex;
std::wstring g_agentPluginVersion;

// A value of at most `chars` characters with its terminator; anything else counts as missing.
bool read_value(const RegKey* key, const wchar_t* name, uint32_t chars, std::wstring* out) {
  std::wstring v;
  // *out is left alone on failure, so callers can put a default there. The size test below keeps
  // room for the terminator: with chars = 24, a text of 23 characters passes and one of 24 counts
  // as missing.
  if (kst_failed(reg_GetString(key, name, &v, chars * sizeof(char16_t)))) return false;
  if (v.size() >= chars) return false;
  *out = std::move(v);
  return true;
}

void copy(wchar_t* dst, size_t room, const std::wstring& src) { text_CopyBounded(dst, room, src); }

// An empty result means no merged policy file, no such key or an empty value; callers treat the
// three alike.
std::wstring policy_fact(const wchar_t* softwareId, const wchar_t* key) {
  const std::wstring file = plugin_MergedPolicyPath();
  if (file.empty()) return {};
  wchar_t buf[PLUGIN_PATH_CHARS] = {};
  qrvmcomn_GetProfileStringW(softwareId, key, L"", buf, PLUGIN_PATH_CHARS, file.c_str());
  return buf;
}

// The 9th, 10th and 11th characters as "%c.%c.%c"; a missing character ends the text there,
// as the zero-filled field it is read from would.
std::wstring default_version(const std::wstring& id) {
  // "KSTAGENT2000" gives "2.0.0", "KSTAGENT20" gives "2.0." and an ID of eight characters or fewer
  // gives an empty text.
  std::wstring v;
  for (size_t i = 8; i < 11; ++i) {
    if (i >= id.size()) break;
    if (i > 8) v += L'.';
    v += id[i];
  }
  if (id.size() > 8 && id.size() < 11) v += L'.';  // "%c." before the terminator
  return v;
}

}  // namespace

PluginRecord* plugin_NewRecord() {
  auto* rec = new (std::nothrow) PluginRecord;
  // Plain new leaves the fields unset. plugin_ReadRecord relies on the zeros: it writes
  // bHasPlatforms and the conflicts only when the policy names them.
  if (rec) std::memset(static_cast<void*>(rec), 0, sizeof *rec);
  return rec;
}

void plugin_FreeRecord(PluginRecord* rec) { delete rec; }

std::wstring plugin_LanguageCode(const std::wstring& language) {
  static const struct { const wchar_t* name; const wchar_t* code; } kCodes[] = {
      {L"English", L"0409"}, {L"German", L"0407"}, {L"French", L"040c"},
      {L"Japanese", L"0411"}, {L"Spanish", L"040a"}};
  for (const auto& c : kCodes)
    if (text_EqualNoCase(language, c.name)) return c.code;
  // A language outside the table serves as its own code, cut to fit szLanguageCode with its
  // terminator: "Portuguese" becomes "Portugues".
  return language.substr(0, PLUGIN_CODE_CHARS - 1);
}

// Splits at "|" and skips empty parts, so "A||B|" gives two conflicts. The log line uses
// rec->szSoftwareID, which must be filled before the call.
void plugin_ParseConflicts(const std::wstring& value, PluginRecord* rec) {
  int32_t n = 0, dropped = 0;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(L'|', pos);
    if (end == std::wstring::npos) end = value.size();
    if (end > pos) {
      if (n < PLUGIN_MAX_CONFLICTS) copy(rec->aszConflicts[n++], PLUGIN_PATH_CHARS, value.substr(pos, end - pos));
      else ++dropped;
    }
    pos = end + 1;
  }
  rec->nConflicts = n;
  if (dropped)
    plugin_Ctx().pfnLog(std::wstring(L"Product ") + rec->szSoftwareID + L": its policy names more than " +
                        std::to_wstring(PLUGIN_MAX_CONFLICTS) + L" conflicting products; " +
                        std::to_wstring(dropped) + L" were dropped.");
}

// Expects a zero-filled record. The three needed values are copied as they are read and the name
// checks come later, so after a refusal the record is partly filled and must not be used. A null
// subkey or rec fails without writing a reason.
KstStatus plugin_ReadRecord(const RegKey* subkey, PluginRecord* rec, std::wstring* why) {
  if (!subkey || !rec) return KST_E_FAIL;
  auto refuse = [&](const std::wstring& reason) {
    if (why) *why = reason;
    return KST_E_FAIL;
  };
  std::wstring path, id, uninstall;
  if (!read_value(subkey, L"Plugin Path", PLUGIN_PATH_CHARS, &path)) return refuse(L"no Plugin Path");
  copy(rec->szPluginPath, PLUGIN_PATH_CHARS, path);
  if (!read_value(subkey, L"Software ID", PLUGIN_PATH_CHARS, &id)) return refuse(L"no Software ID");
  copy(rec->szSoftwareID, PLUGIN_PATH_CHARS, id);
  if (!read_value(subkey, L"Uninstall Command", PLUGIN_PATH_CHARS, &uninstall))
    return refuse(L"no Uninstall Command");
  copy(rec->szUninstallCommand, PLUGIN_PATH_CHARS, uninstall);

  std::wstring name, version, language, installed;
  if (!read_value(subkey, L"Product Name", PLUGIN_PATH_CHARS, &name)) name = id;
  if (!read_value(subkey, L"Version", PLUGIN_SHORT_CHARS, &version)) version = default_version(id);
  if (!read_value(subkey, L"Language", PLUGIN_SHORT_CHARS, &language)) language = L"English";
  // Without its own value the product counts as installed beside its library: "/opt/a/lib.so"
  // gives "/opt/a". The default passes through the same path check below as a stored value.
  if (!read_value(subkey, L"Installed Path", PLUGIN_PATH_CHARS, &installed))
    installed = pluginname_Folder(path);

  // The Software ID names folders and sections, the product name and paths name files: none
  // may lead out of the folder it is put into.
  if (!pluginname_IsSafeName(id)) return refuse(L"unsafe Software ID");
  if (!pluginname_IsSafeName(name)) return refuse(L"unsafe Product Name");
  if (!pluginname_IsSafePath(path)) return refuse(L"unsafe Plugin Path");
  if (!pluginname_IsSafePath(installed)) return refuse(L"unsafe Installed Path");

  copy(rec->szProductName, PLUGIN_PATH_CHARS, name);
  copy(rec->szVersion, PLUGIN_SHORT_CHARS, version);
  copy(rec->szLanguage, PLUGIN_SHORT_CHARS, language);
  copy(rec->szInstalledPath, PLUGIN_PATH_CHARS, installed);
  // The version of the agent's own entry is kept outside the record, so AgentPluginVersion can
  // answer without one. The last matching entry read wins.
  if (text_EqualNoCase(id, plugin_Ctx().pfnAgentSoftwareID())) {
    std::lock_guard<std::mutex> l(g_agentVersionMutex);
    g_agentPluginVersion = rec->szVersion;
  }
  copy(rec->szLanguageCode, PLUGIN_CODE_CHARS, plugin_LanguageCode(language));

  if (!policy_fact(rec->szSoftwareID, L"Platforms").empty()) rec->bHasPlatforms = 1;
  const std::wstring conflicts = policy_fact(rec->szSoftwareID, L"Conflicts");
  if (!conflicts.empty()) plugin_ParseConflicts(conflicts, rec);
  return KST_OK;
}

std::wstring AgentPluginVersion() {
  std::lock_guard<std::mutex> l(g_agentVersionMutex);
  return g_agentPluginVersion;
}

// Fails only for an empty ID or when the root key does not open. No matching entry, or an entry
// that cannot be read or deleted, still returns KST_OK, so success does not prove that the key is
// gone.
KstStatus plugin_Unregister(const std::wstring& softwareId) {
  if (softwareId.empty()) return KST_E_FAIL;
  RegKey root;
  if (kst_failed(reg_OpenKey(REG_HKLM, PLUGIN_ROOT_KEY, &root))) return KST_E_FAIL;
  RegKeyInfo info;
  if (kst_failed(reg_QueryInfoKey(&root, &info))) return KST_OK;
  // Counts down without wrapping below zero: three subkeys are visited as 2, 1, 0, and none ends
  // the loop at once.
  for (uint32_t i = info.nSubKeys; i-- > 0;) {
    std::wstring name;
    if (kst_failed(reg_EnumKey(&root, i, &name)) || name.size() >= PLUGIN_PATH_CHARS) return KST_OK;
    // Matches the subkey's own name, without regard to case, and not the Software ID value stored
    // in it.
    if (!text_EqualNoCase(name, softwareId)) continue;
    RegKey sub;
    if (kst_failed(reg_OpenKey(&root, name, &sub))) return KST_OK;
    plugin_Ctx().pfnInfo(0x40, softwareId);
    std::wstring path;
    // Only a library path that stays where it says is deleted.
    if (read_value(&sub, L"Plugin Path", kUnregisterPathChars, &path) && pluginname_IsSafePath(path))
      kst_ignore(pfile_Delete(text_WideToUtf8(path)), "a library left behind is never loaded: its key goes");
    reg_CloseKey(&sub);
    // Runs even when the path was missing, refused or not deleted; otherwise the entry would stay
    // registered. Returning right after means the indexes shifted by the deletion are not used
    // again.
    kst_ignore(reg_DeleteTree(&root, name), "a key left behind is unregistered again at the next request");
    return KST_OK;
  }
  return KST_OK;
}
