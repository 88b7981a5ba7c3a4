// Reading the agent's stored INI files: values into std::wstring with a fixed room (a longer
// value is cut, as the stored formats expect), paths, lists, and the versions of the stored
// part files of the policy and task stores. Used by the stores and by the property code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

// The value of section/key cut to room-1 characters. On failure *out holds def (cut alike).
KstStatus storeini_Read(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                        uint32_t room, const wchar_t* def, std::wstring* out);
// "dir" + "/" + "name".
std::wstring storeini_Join(const std::wstring& dir, const std::wstring& name);

// A stored part file's identity and version: policy parts ("plcy*.*") and task parts ("*.ini").
struct StorePartVersion {
  std::wstring szID;
  int32_t nVersion = 0;
};
// Every file of dir matching pattern (skipName, compared without case, left out): its
// [section] idKey and [section] "Version" (260 characters each; missing reads as empty / 0).
std::vector<StorePartVersion> storeini_PartVersions(const std::wstring& dir, const wchar_t* pattern,
                                                    const wchar_t* section, const wchar_t* idKey,
                                                    const wchar_t* skipName);
// Whether some part of that id (without case) is stored at nHeld or below.
bool storeini_PartHeld(const std::vector<StorePartVersion>& parts, const std::wstring& id,
                       int32_t nHeld);
// The pieces of s between any of the separators; empty pieces are skipped.
std::vector<std::wstring> storeini_Split(const std::wstring& s, const wchar_t* separators);
