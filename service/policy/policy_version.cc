// policy_ReportVersion: "PPath.ini" names the parts in force ("id:flag" entries); each must be
// stored in a part file "plcy*.*" whose "Version" is not above the whole policy's version.
#include "service/policy/policy_version.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"

namespace {

constexpr uint32_t kPathRoom = 1024;
constexpr uint32_t kRoom = 260;

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  return dir.empty() || dir.back() == L'/' ? dir + name : dir + L"/" + name;
}

bool read(const std::wstring& file, const wchar_t* section, const wchar_t* key, uint32_t room,
          std::wstring* out) {
  std::wstring buf(room, L'\0');
  int32_t n = qrvmcomn_GetProfileStringW(section, key, L"", buf.data(), room, file.c_str());
  if (kst_failed(n)) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

struct Part {
  std::wstring szPolicyID;
  int32_t nVersion;
};

std::vector<Part> stored_parts(const std::wstring& policyDir) {
  std::vector<Part> parts;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(text_WideToUtf8(join(policyDir, L"plcy*.*")), &raw, &fd)))
    return parts;
  PFileFindPtr find(raw);
  do {
    if (fd.nAttributes & PFILE_ATTR_DIRECTORY) continue;
    const std::wstring file = join(policyDir, text_Utf8ToWide(fd.szName));
    std::wstring id, version;
    read(file, L"Policy", L"PolicyID", kRoom, &id);
    read(file, L"Policy", L"Version", kRoom, &version);
    parts.push_back({id, text_ToInt(version)});
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  return parts;
}

std::wstring held_version(const std::wstring& policyDir) {
  const std::wstring ppath = join(policyDir, L"PPath.ini");
  std::wstring path, version;
  if (!read(ppath, L"Policy", L"Path", kPathRoom, &path) ||
      !read(ppath, L"Policy", L"PolicyVersion", kRoom, &version))
    return L"0";
  // Pieces alternate PolicyID and flag: "A:0;B:1" gives A, 0, B, 1.
  std::vector<std::wstring> ids;
  size_t at = 0, piece = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of(L":;\r\n", at);
    if (end == std::wstring::npos) end = path.size();
    if (end > at && piece++ % 2 == 0) ids.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (ids.empty()) return L"0";
  const int32_t nHeld = text_ToInt(version);
  const std::vector<Part> parts = stored_parts(policyDir);
  for (const std::wstring& id : ids) {
    bool satisfied = false;
    for (const Part& p : parts)
      if (text_EqualNoCase(p.szPolicyID, id) && p.nVersion <= nHeld) satisfied = true;
    if (!satisfied) return L"0";
  }
  return version;
}

}  // namespace

KstStatus policy_ReportVersion(const std::wstring& fullFile, const std::wstring& incFile,
                               const std::wstring& policyDir) {
  qrvmcomn_WriteProfileStringW(L"PolicyVersion", L"##Delete##", nullptr, incFile.c_str());
  const std::wstring version = held_version(policyDir);
  qrvmcomn_WriteProfileStringW(L"PolicyVersion", L"Version", version.c_str(), incFile.c_str());
  qrvmcomn_WriteProfileStringW(L"PolicyVersion", L"Version", version.c_str(), fullFile.c_str());
  return KST_OK;
}
