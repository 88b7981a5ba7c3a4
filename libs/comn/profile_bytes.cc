// The profile calls over text held in memory: the engine's parsed form without its cache or
// any file.
#include <string>

#include "common/status.h"
#include "common/text.h"
#include "libs/comn/profile.h"
#include "libs/comn/profile_model.h"

namespace {

// Reads and edits keys in profile text by parsing it whole into a ProfFile local to the call. The
// getter copies out one cleaned value. The writers check their arguments before parsing and
// serialize back into the caller's string only if an edit reports a change, so a refused or no-op
// call leaves the bytes as they were.
bool ValidText(std::wstring_view v) { return v.find_first_of(L"\r\n") == std::wstring_view::npos; }
// A name with '=' would be cut there on the next parse, and a leading ';' or '[' could make the
// line a comment or header. An empty key passes, since "=v" parses as a key line.
bool ValidKey(std::wstring_view k) {
  return ValidText(k) && k.find(L'=') == std::wstring_view::npos &&
         (k.empty() || (k[0] != L';' && k[0] != L'['));
}

}  // namespace

int32_t qrvmcomn_GetProfileStringInBytes(std::string_view bytes, const wchar_t* section,
                                         const wchar_t* key, std::wstring* out) {
  if (!section || !key || !out) return KST_E_INVALID_ARG;
  out->clear();
  ProfFile f;
  prof_Parse(bytes, &f);
  const ProfKey* k = prof_FindKey(f, text_Trim(std::wstring_view(section)), text_Trim(std::wstring_view(key)));
  if (!k) return KST_E_NOT_FOUND;
  *out = k->sValue;
  return KST_OK;
}

int32_t qrvmcomn_WriteProfileStringInBytes(std::string* bytes, const wchar_t* section,
                                           const wchar_t* key, const wchar_t* value) {
  if (!bytes || !section || !key) return KST_E_INVALID_ARG;
  std::wstring_view sec = text_Trim(std::wstring_view(section));
  std::wstring_view k = text_Trim(std::wstring_view(key));
  if (!ValidText(sec) || !ValidKey(k) || (value && !ValidText(value))) return KST_E_INVALID_ARG;
  ProfFile f;
  prof_Parse(*bytes, &f);
  // A null value deletes the key. Values compare after cleaning, so writing "1" in quotes over k=1
  // changes nothing.
  const bool changed = value ? prof_SetValue(&f, sec, k, value) : prof_DeleteKey(&f, sec, k);
  if (changed) *bytes = prof_Serialize(f);
  return KST_OK;
}

int32_t qrvmcomn_WriteProfileStringsInBytes(std::string* bytes, const ProfileEntry* entries, size_t count) {
  if (!bytes || (count && !entries)) return KST_E_INVALID_ARG;
  // Every entry is checked before the first edit, so one bad entry refuses the whole run.
  for (size_t i = 0; i < count; ++i) {
    const ProfileEntry& e = entries[i];
    if (!e.section || !e.key || !ValidText(text_Trim(std::wstring_view(e.section))) ||
        !ValidKey(text_Trim(std::wstring_view(e.key))) || (e.value && !ValidText(e.value)))
      return KST_E_INVALID_ARG;
  }
  ProfFile f;
  prof_Parse(*bytes, &f);
  bool changed = false;
  for (size_t i = 0; i < count; ++i) {
    const ProfileEntry& e = entries[i];
    const std::wstring_view sec = text_Trim(std::wstring_view(e.section));
    const std::wstring_view k = text_Trim(std::wstring_view(e.key));
    // Entries apply in order, so for a repeated key the last wins. The |= runs each edit even once
    // changed is true; a short-circuiting || would skip the rest.
    changed |= e.value ? prof_SetValue(&f, sec, k, e.value) : prof_DeleteKey(&f, sec, k);
  }
  if (changed) *bytes = prof_Serialize(f);
  return KST_OK;
}
