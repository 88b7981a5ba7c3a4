/*
 * Reads and writes single keys of task files and merges one profile into another. Texts and
 * numbers read as text go through storeini_Read, while the integer read and the writes call the
 * profile library directly. The merge copies key by key within one batch and carries on after a
 * failed write, reporting it at the end.
 */
#include "service/tasks/task_ini.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/store/store_ini.h"

KstStatus taskini_Text(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                       uint32_t room, const wchar_t* def, std::wstring* out) {
  return storeini_Read(file, section, key, room, def, out);
}

int32_t taskini_Number(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                       const wchar_t* def, uint32_t room) {
  std::wstring v;
  kst_ignore(storeini_Read(file, section, key, room, def, &v), "a missing key reads as its default");
  return text_ToInt(v);
}

int32_t taskini_Int(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                    int32_t def) {
  return qrvmcomn_GetProfileInt(section, key, def, file.c_str());
}

KstStatus taskini_WriteInt(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                           int32_t value) {
  return qrvmcomn_WriteProfileInt(section, key, value, file.c_str());
}

KstStatus taskini_WriteText(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                            const std::wstring& value) {
  return qrvmcomn_WriteProfileStringW(section, key, value.c_str(), file.c_str());
}

KstStatus taskini_MergeProfile(const std::wstring& from, const std::wstring& into) {
  std::vector<std::wstring> sections;
  // Leaves before the batch is begun, so nothing is written when the section names cannot be read.
  if (qrvmcomn_ReadProfileSectionNames(from.c_str(), &sections) < 0) return KST_E_FAIL;
  ProfileBatch batch(into.c_str());
  KstStatus result = KST_OK;
  for (const std::wstring& s : sections) {
    if (text_EqualNoCase(s, L"Policy")) continue;
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    // Unlike a failed write, a section that cannot be read is passed over without changing the
    // result.
    if (qrvmcomn_ReadProfileSection(s.c_str(), from.c_str(), &keys) < 0) continue;
    for (const auto& [k, v] : keys)
      if (qrvmcomn_WriteProfileStringW(s.c_str(), k.c_str(), v.c_str(), into.c_str()) < 0)
        result = KST_E_FAIL;
  }
  // A failed end of the batch outranks the result gathered so far. KST_E_FAIL does not mean that
  // nothing was written: other keys may have gone in.
  if (batch.End() < 0) return KST_E_FAIL;
  return result;
}
