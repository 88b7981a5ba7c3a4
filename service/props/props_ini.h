// Small wrappers over the profile calls for the property code: writes from std::wstring (the
// reading side is service/store/store_ini.h).
// Internal to service/props.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "service/store/store_ini.h"  // the reading side

// Whether the write succeeded; value null removes the key.
bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const wchar_t* value);
bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const std::wstring& value);
void propsini_RemoveMarker(const std::wstring& file, const std::wstring& section);
// Every section name of the file, in file order (no room limit); empty when unreadable.
std::vector<std::wstring> propsini_SectionNames(const std::wstring& file);
