// policy_ReportVersion: "PPath.ini" names the parts in force ("id:flag" entries); each must be
// stored in a part file "plcy*.*" whose "Version" is not above the whole policy's version.
#include "service/policy/policy_version.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/store/store_ini.h"

namespace {

constexpr uint32_t kPathRoom = 1024;
constexpr uint32_t kRoom = 260;

std::wstring held_version(const std::wstring& policyDir) {
  const std::wstring ppath = storeini_Join(policyDir, L"PPath.ini");
  std::wstring path, version;
  if (kst_failed(storeini_Read(ppath, L"Policy", L"Path", kPathRoom, L"", &path)) ||
      kst_failed(storeini_Read(ppath, L"Policy", L"PolicyVersion", kRoom, L"", &version)))
    return L"0";
  // Pieces alternate PolicyID and flag: "A:0;B:1" gives A, 0, B, 1.
  const std::vector<std::wstring> pieces = storeini_Split(path, L":;\r\n");
  if (pieces.empty()) return L"0";
  const int32_t nHeld = text_ToInt(version);
  const std::vector<StorePartVersion> parts =
      storeini_PartVersions(policyDir, L"plcy*.*", L"Policy", L"PolicyID", nullptr);
  for (size_t i = 0; i < pieces.size(); i += 2)
    if (!storeini_PartHeld(parts, pieces[i], nHeld)) return L"0";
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
