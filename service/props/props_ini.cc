// Profile access helpers of the property code.
#include "service/props/props_ini.h"

#include <algorithm>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/props/props.h"

bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const wchar_t* value) {
  return kst_succeeded(qrvmcomn_WriteProfileStringW(section.c_str(), key, value, file.c_str()));
}

// This overload cannot remove a key: c_str() is never null, so an empty string is written as an
// empty value, as for the first "PrevVersion".
bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const std::wstring& value) {
  return propsini_Write(file, section, key, value.c_str());
}

void propsini_RemoveMarker(const std::wstring& file, const std::wstring& section) {
  // The null value removes only the marker key; the section and its other keys stay, and the
  // result is not passed on.
  qrvmcomn_WriteProfileStringW(section.c_str(), PROPS_DELETE_KEY, nullptr, file.c_str());
}

std::vector<std::wstring> propsini_SectionNames(const std::wstring& file) {
  std::vector<std::wstring> names;
  qrvmcomn_ReadProfileSectionNames(file.c_str(), &names);
  return names;
}

