// The stores' INI reading helpers.
#include "service/store/store_ini.h"

#include <algorithm>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"

KstStatus storeini_Read(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                        uint32_t room, const wchar_t* def, std::wstring* out) {
  std::wstring buf(std::max<uint32_t>(room, 1), L'\0');
  // The profile call's result serves as both status and length: a failure code is returned as it
  // is, a success says how many characters to take from the buffer.
  int32_t n = qrvmcomn_GetProfileStringW(section, key, def, buf.data(), room, file.c_str());
  if (kst_failed(n)) {
    out->assign(buf.c_str());
    return n;
  }
  out->assign(buf.data(), static_cast<size_t>(n));
  return KST_OK;
}

std::wstring storeini_Join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'/') return dir + name;
  return dir + L"/" + name;
}

std::vector<StorePartVersion> storeini_PartVersions(const std::wstring& dir, const wchar_t* pattern,
                                                    const wchar_t* section, const wchar_t* idKey,
                                                    const wchar_t* skipName) {
  constexpr uint32_t kRoom = 260;
  std::vector<StorePartVersion> parts;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(text_WideToUtf8(storeini_Join(dir, pattern)), &raw, &fd)))
    return parts;
  PFileFindPtr find(raw);
  do {
    // In a do-while, continue goes to the condition, so a skipped entry still moves the search on
    // through pfile_FindNext.
    if (fd.nAttributes & PFILE_ATTR_DIRECTORY) continue;
    std::wstring name = text_Utf8ToWide(fd.szName);
    if (skipName && text_EqualNoCase(name, skipName)) continue;
    std::wstring file = storeini_Join(dir, name), id, version;
    // A file that yields no id is still listed, so the result has one entry for each file that
    // passes the filters.
    kst_ignore(storeini_Read(file, section, idKey, kRoom, L"", &id), "an unreadable part: no id");
    kst_ignore(storeini_Read(file, section, L"Version", kRoom, L"", &version), "an unreadable part: version 0");
    parts.push_back({id, text_ToInt(version)});
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  return parts;
}

bool storeini_PartHeld(const std::vector<StorePartVersion>& parts, const std::wstring& id,
                       int32_t nHeld) {
  // A newer duplicate does not hide an older match: with versions 7 and 5 under one id and nHeld
  // 5, the 7 is passed over and the 5 gives true.
  for (const StorePartVersion& p : parts)
    if (text_EqualNoCase(p.szID, id) && p.nVersion <= nHeld) return true;
  return false;
}

std::vector<std::wstring> storeini_Split(const std::wstring& s, const wchar_t* separators) {
  std::vector<std::wstring> out;
  size_t at = 0;
  // For a,,b split at commas, at goes 0, 2, 3, 5: a is taken, the empty piece at 2 is dropped, b
  // is taken with end set to the size 4, and 5 ends the loop.
  while (at <= s.size()) {
    size_t end = s.find_first_of(separators, at);
    if (end == std::wstring::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
