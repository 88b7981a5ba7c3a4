// Profile access helpers of the property code.
#include "service/props/props_ini.h"

#include <algorithm>

#include "libs/comn/profile.h"
#include "service/props/props.h"

KstStatus propsini_Read(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                        uint32_t room, const wchar_t* def, std::wstring* out) {
  std::wstring buf(std::max<uint32_t>(room, 1), L'\0');
  int32_t n = qrvmcomn_GetProfileStringW(section, key, def, buf.data(), room, file.c_str());
  if (kst_failed(n)) {
    out->assign(buf.c_str());
    return n;
  }
  out->assign(buf.data(), static_cast<size_t>(n));
  return KST_OK;
}

bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const wchar_t* value) {
  return kst_succeeded(qrvmcomn_WriteProfileStringW(section.c_str(), key, value, file.c_str()));
}

bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const std::wstring& value) {
  return propsini_Write(file, section, key, value.c_str());
}

void propsini_RemoveMarker(const std::wstring& file, const std::wstring& section) {
  qrvmcomn_WriteProfileStringW(section.c_str(), PROPS_DELETE_KEY, nullptr, file.c_str());
}

std::vector<std::wstring> propsini_SectionNames(const std::wstring& file) {
  std::vector<std::wstring> names;
  qrvmcomn_ReadProfileSectionNames(file.c_str(), &names);
  return names;
}

std::wstring propsini_Join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'/') return dir + name;
  return dir + L"/" + name;
}
