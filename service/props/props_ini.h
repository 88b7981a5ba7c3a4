// Small wrappers over the profile calls for the property code: reads into std::wstring with a
// fixed room (a longer value is cut, as the stored formats expect), writes from std::wstring.
// Internal to service/props.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

// The value of section/key cut to room-1 characters. On failure *out holds def (cut alike).
KstStatus propsini_Read(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                        uint32_t room, const wchar_t* def, std::wstring* out);
// Whether the write succeeded; value null removes the key.
bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const wchar_t* value);
bool propsini_Write(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                    const std::wstring& value);
void propsini_RemoveMarker(const std::wstring& file, const std::wstring& section);
// Every section name of the file, in file order (no room limit); empty when unreadable.
std::vector<std::wstring> propsini_SectionNames(const std::wstring& file);
// "dir" + "/" + "name".
std::wstring propsini_Join(const std::wstring& dir, const std::wstring& name);

// A stored part file's identity and version: policy parts ("plcy*.*") and task parts ("*.ini").
struct PropsPartVersion {
  std::wstring szID;
  int32_t nVersion = 0;
};
// Every file of dir matching pattern (skipName, compared without case, left out): its
// [section] idKey and [section] "Version" (260 characters each; missing reads as empty / 0).
std::vector<PropsPartVersion> propsini_PartVersions(const std::wstring& dir, const wchar_t* pattern,
                                                    const wchar_t* section, const wchar_t* idKey,
                                                    const wchar_t* skipName);
// Whether some part of that id (without case) is stored at nHeld or below.
bool propsini_PartHeld(const std::vector<PropsPartVersion>& parts, const std::wstring& id,
                       int32_t nHeld);
// The pieces of s between any of the separators; empty pieces are skipped.
std::vector<std::wstring> propsini_Split(const std::wstring& s, const wchar_t* separators);
