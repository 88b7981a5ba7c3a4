/*
 * Finds the values of variables, puts them in place of bracketed names, and converts profile files
 * between UTF-16 and 8-bit text. pathvar_Expand scans the text and asks a lookup given by its
 * caller for each name; pathvar_ExpandFile passes pathvar_GetMachineValue as that lookup. The nine
 * machine names go through a cache that all threads share under one mutex, while product values
 * are worked out anew on each request. A PathvarCallScope marks the product of the call running on
 * a thread, and the language lookup asks it before it tries the plugin list.
 */
#include "service/plugins/pathvar.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "libs/comn/machine.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/plugins/plugin_list.h"

namespace {

// Guards g_machine and stays held during a fetch, so two threads asking for the same name at once
// cause one fetch.
std::mutex g_machineMutex;
// Slot i belongs to row i of kMachine. An empty slot means not fetched yet; a fetch that gave ""
// fills the slot too and is not tried again before a reset.
std::optional<std::pair<std::string, std::string>> g_machine[9];  // name, value; fetched once

// Not owned: the product must outlive the scope that set it.
thread_local const PathvarCallProduct* t_callProduct = nullptr;

// Runs a getter that fills a wide buffer of `room` characters; a negative result gives "". Going
// through c_str() cuts the text at its terminator, else the zero padding of the buffer would
// become part of the value.
std::string from_getter(int32_t (*get)(wchar_t*, uint32_t), uint32_t room) {
  std::wstring buf(room, L'\0');
  if (get(buf.data(), room) < 0) return {};
  return StandardUtoA(std::wstring_view(buf.c_str()));
}

// A std::string must not be built from a null pointer, so an unset variable becomes "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The nine machine names with their sources (the folders are this platform's).
const struct {
  const char* name;
  // The lambdas capture nothing, which lets them convert to this plain pointer. A new row also
  // needs the array sizes here and in g_machine and the loop bound in pathvar_GetMachineValue
  // raised.
  std::string (*fetch)();
} kMachine[9] = {
    {"COMPUTER_NAME", [] { return from_getter(qrvmcomn_get_computer_name, 16); }},
    {"USER_NAME", [] { return from_getter(qrvmcomn_get_user_name, 260); }},
    {"DOMAIN_NAME", [] { return from_getter(qrvmcomn_get_domain_name, 260); }},
    {"SYSTEM_DRIVE", [] { return std::string("/"); }},
    {"SYSTEM_ROOT", [] { return std::string("/"); }},
    {"SYSTEM_DIR", [] { return std::string("/usr/bin"); }},
    {"PROGRAM_FILES_DIR", [] { return from_getter(qrvmcomn_get_program_files_dir, 261); }},
    {"PROGRAM_FILES_COMMON_DIR", [] { return from_getter(qrvmcomn_get_program_files_common_dir, 261); }},
    {"TEMP_DIR", [] { return env("TEMP"); }},
};

// Counts the terminator: "/usr/bin" has 8 bytes and needs a room of 9.
bool fits(const std::string& v, size_t room) { return v.size() + 1 <= room; }

// Display texts by language, as wide text; converted to the language's code page on use.
struct Language {
  const wchar_t* name;
  const wchar_t* code;
  uint32_t codePage;
  // The order is fixed: text n of pathvar_GetDisplayText is texts[n - 1], and kDisplay in
  // pathvar_GetProductValue lists its names in the same order.
  const wchar_t* texts[5];
};
const Language kLanguages[] = {
    {L"English", L"0409", UACONV_CP_1252,
     {L"My Computer", L"All removable media", L"All fixed disks", L"All network drives", L"Drive or folder"}},
    {L"German", L"0407", UACONV_CP_1252,
     {L"Arbeitsplatz", L"Alle Wechseldatentr\u00e4ger", L"Alle feststehenden Datentr\u00e4ger",
      L"Alle Netzwerklaufwerke", L"Laufwerk oder Ordner"}},
    {L"French", L"040c", UACONV_CP_1252,
     {L"Poste de travail", L"Tous les supports amovibles", L"Tous les disques fixes",
      L"Tous les lecteurs r\u00e9seau", L"Disque ou dossier"}},
    {L"Spanish", L"040a", UACONV_CP_1252,
     {L"Mi PC", L"Todos los medios extra\u00edbles", L"Todos los discos fijos",
      L"Todas las unidades de red", L"Una unidad o carpeta"}},
    {L"Japanese", L"0411", UACONV_CP_932,
     {L"\u30de\u30a4\u30b3\u30f3\u30d4\u30e5\u30fc\u30bf",
      L"\u3059\u3079\u3066\u306e\u30ea\u30e0\u30fc\u30d0\u30d6\u30eb\u30c9\u30e9\u30a4\u30d6",
      L"\u3059\u3079\u3066\u306e\u30cf\u30fc\u30c9\u30c7\u30a3\u30b9\u30af",
      L"\u3059\u3079\u3066\u306e\u30cd\u30c3\u30c8\u30ef\u30fc\u30af\u30c9\u30e9\u30a4\u30d6",
      L"\u30c9\u30e9\u30a4\u30d6\u307e\u305f\u306f\u30d5\u30a9\u30eb\u30c0"}},
};

// Either the name or the code is enough, and the first matching row wins: "German" with code
// "0409" gives English, because that row is tested first.
const Language* language_of(const std::wstring& name, const std::wstring& code) {
  for (const Language& l : kLanguages)
    if (text_EqualNoCase(name, l.name) || text_EqualNoCase(code, l.code)) return &l;
  return nullptr;
}

// The product's language: from the call under way on this thread, else from its record (the
// list is only tried, never waited for: its holder may be waiting for this thread).
bool product_language(const std::string& id8, std::wstring* name, std::wstring* code) {
  // Both sides are 8-bit IDs. A request for a different product than the one being called goes on
  // to the list.
  if (t_callProduct && t_callProduct->szSoftwareID8 == id8) {
    *name = t_callProduct->szLanguage;
    *code = t_callProduct->szLanguageCode;
    return true;
  }
  qvSLL2 list = plugin_List();
  if (!list) return false;
  bool found = false;
  void* node = qvSLL2_XGetHead(list, 1, 0);
  if (!node) return false;
  for (; !qvLL2_XIsEnd(node) && !found; node = qvLL2_XGetNext(node)) {
    auto* rec = static_cast<PluginRecord*>(node);
    if (StandardUtoA(rec->szSoftwareID) != id8) continue;
    *name = rec->szLanguage;
    *code = rec->szLanguageCode;
    found = true;
  }
  // The loop ends here whether or not the product was found, so a return added inside it would
  // keep the list locked.
  qvSLL2_LockRelease(list);
  return found;
}

// Looks through the registered products for the ID and cuts the file name off its library path:
// "/opt/p/a.so" gives "/opt/p". *out is written on success alone.
bool installed_dir(const std::string& id8, std::string* out, size_t room) {
  const std::wstring id = StandardAtoU(id8).substr(0, 259);
  RegKey root;
  if (kst_failed(reg_OpenKey(REG_HKLM, PLUGIN_ROOT_KEY, &root))) return false;
  RegKeyInfo info;
  if (kst_failed(reg_QueryInfoKey(&root, &info))) return false;
  // Counts down without wrapping the unsigned index: 3 subkeys give 2, 1, 0, and none skips the
  // loop.
  for (uint32_t i = info.nSubKeys; i-- > 0;) {
    std::wstring name, sid, path;
    RegKey sub;
    if (kst_failed(reg_EnumKey(&root, i, &name))) return false;
    // An entry that cannot be opened, has no ID or has another ID is passed over, while a failed
    // enumeration ends the search.
    if (kst_failed(reg_OpenKey(&root, name, &sub)) || kst_failed(reg_GetString(&sub, L"Software ID", &sid)) ||
        sid != id)
      continue;
    if (kst_failed(reg_GetString(&sub, L"Plugin Path", &path))) return false;
    std::string p = StandardUtoA(path);
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) p.resize(slash);
    if (!fits(p, room)) return false;
    *out = p;
    return true;
  }
  return false;
}

}  // namespace

// Remembers the product set before, so that nested scopes on one thread give it back in order.
PathvarCallScope::PathvarCallScope(const PathvarCallProduct* product) : m_prev(t_callProduct) {
  t_callProduct = product;
}
PathvarCallScope::~PathvarCallScope() { t_callProduct = m_prev; }

void pathvar_ResetMachineValues() {
  std::lock_guard<std::mutex> l(g_machineMutex);
  for (auto& v : g_machine) v.reset();
}

// The nine names are compared first and case-sensitively, so an environment variable of the same
// name does not override them. On failure *out keeps its old content.
KstStatus pathvar_GetMachineValue(const std::string& name, std::string* out, size_t room) {
  for (size_t i = 0; i < 9; ++i) {
    if (name != kMachine[i].name) continue;
    std::string value;
    {
      std::lock_guard<std::mutex> l(g_machineMutex);
      if (!g_machine[i]) g_machine[i] = std::make_pair(name, kMachine[i].fetch());
      // Copied under the lock, because a reset may clear the slot as soon as the lock is gone.
      value = g_machine[i]->second;
    }
    // A machine value that is too long fails here and does not fall through to the environment.
    if (!fits(value, room)) return KST_E_FAIL;
    *out = value;
    return KST_OK;
  }
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  // Two limits apply to environment values: the caller's room and 259 bytes. With a room of 520, a
  // value of 260 bytes still fails.
  if (!v || !fits(v, room) || std::string(v).size() >= 260) return KST_E_FAIL;
  *out = v;
  return KST_OK;
}

int32_t pathvar_GetDisplayText(const std::string& softwareId, int32_t nText, std::string* out,
                               size_t room) {
  if (nText < 1 || nText > 5) return 0;
  std::wstring name, code;
  if (!product_language(softwareId, &name, &code)) return 0;
  const Language* lang = language_of(name, code);
  if (!lang) return 0;
  std::string text;
  // The room is checked after the conversion, in bytes of the target code page: the 8 characters
  // of the Japanese text 1 take 16 bytes in 932 and so need a room of 17.
  if (kst_failed(uaconv_WideToCodePage(lang->codePage, lang->texts[nText - 1], &text)) || !fits(text, room))
    return 0;
  *out = text;
  return 1;
}

// Tries the installation folder, then the display texts, then the environment. The folder's name
// must match exactly, the display names match in any case.
int32_t pathvar_GetProductValue(const std::string& softwareId, const std::string& name,
                                std::string* out, size_t room) {
  if (name == "SOFTWARE_INSTALLED_DIR") return installed_dir(softwareId, out, room) ? 1 : 0;
  static const char* const kDisplay[] = {"MY_COMPUTER", "ALL_REMOVABLE_MEDIA", "ALL_FIXED_DISKS",
                                         "ALL_NETWORK_DRIVES", "DRIVE_OR_FOLDER"};
  for (int32_t i = 0; i < 5; ++i)
    if (text_EqualNoCaseUtf8(name, kDisplay[i])) return pathvar_GetDisplayText(softwareId, i + 1, out, room);
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  if (!v || !fits(v, room)) return 0;
  *out = v;
  return 1;
}

// One pass from left to right; an inserted value is not scanned again, so brackets inside it stay
// text. With bCollapse "<<X>>" asks for X and, when X is unknown, leaves "<X>".
std::string pathvar_Expand(const std::string& text, bool bCollapse,
                           const std::function<bool(const std::string&, std::string*)>& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('<', pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    size_t nameStart = open + 1;
    if (bCollapse)
      while (nameStart < text.size() && text[nameStart] == '<') ++nameStart;
    // The nearest ">" ends the name, even on a later line. Without bCollapse "<a<B>" therefore
    // asks for "a<B".
    size_t close = text.find('>', nameStart);
    if (close == std::string::npos) {  // no end: the rest is text
      out.append(text, open, std::string::npos);
      break;
    }
    const std::string name = text.substr(nameStart, close - nameStart);
    std::string value;
    if (lookup(name, &value)) out += value;
    else out += "<" + name + ">";
    pos = close + 1;
    if (bCollapse)
      while (pos < text.size() && text[pos] == '>') ++pos;
  }
  return out;
}

// The file is read whole and replaced in one step at the end, also when no name was found in it.
KstStatus pathvar_ExpandFile(const std::wstring& path) {
  const std::string file = text_WideToUtf8(path);
  std::string text;
  if (kst_failed(pfile_ReadAll(file, &text))) return KST_E_FAIL;
  // Growth is not capped: every value is bounded (520 bytes) and replaces a name of 3 or more.
  const std::string expanded = pathvar_Expand(text, false, [](const std::string& name, std::string* v) {
    return kst_succeeded(pathvar_GetMachineValue(name, v, PATHVAR_FILE_ROOM));
  });
  return kst_succeeded(pfile_ReplaceAtomic(file, expanded)) ? KST_OK : KST_E_FAIL;
}

KstStatus profile_UnicodeToAnsi(const std::wstring& source, const std::wstring& target) {
  std::string bytes;
  if (kst_failed(pfile_ReadAll(text_WideToUtf8(source), &bytes))) return KST_E_FAIL;
  // KST_OK does not mean that the target exists: without the mark nothing is written, and the
  // caller has to go on with the source.
  if (!uaconv_HasUtf16Bom(bytes)) return KST_OK;
  std::wstring wide = uaconv_Utf16ToWide(bytes);
  const std::string ansi = StandardUtoA(wide);
  return kst_succeeded(pfile_ReplaceAtomic(text_WideToUtf8(target), ansi)) ? KST_OK : KST_E_FAIL;
}

KstStatus profile_AnsiToUnicode(const std::wstring& source, const std::wstring& target) {
  std::string bytes;
  // Refusing a source with the mark keeps UTF-16 bytes from being widened a second time.
  if (kst_failed(pfile_ReadAll(text_WideToUtf8(source), &bytes)) || uaconv_HasUtf16Bom(bytes))
    return KST_E_FAIL;
  const std::string wide = uaconv_WideToUtf16Bom(StandardAtoU(bytes));
  return kst_succeeded(pfile_ReplaceAtomic(text_WideToUtf8(target), wide)) ? KST_OK : KST_E_FAIL;
}
