#include "service/deploy/deploy_history.h"

#include "libs/comn/misc.h"
#include "libs/comn/profile.h"

namespace {
constexpr const wchar_t* kPolicyKey = L"LastestPolicyEnforcement";
constexpr uint32_t kRoom = 260;
}  // namespace

KstStatus deploy_SetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId) {
  if (historyFile.empty() || softwareId.empty()) return KST_E_INVALID_ARG;
  wchar_t stamp[64] = {};
  if (KstStatus st = qrvmcomn_CreateLocalTimeStampW(stamp, 64); kst_failed(st)) return st;
  int32_t r = qrvmcomn_WriteProfileStringW(softwareId.c_str(), kPolicyKey, stamp, historyFile.c_str());
  if (r < 0) return r;
  r = qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, historyFile.c_str());
  return r < 0 ? KstStatus(r) : KST_OK;
}

std::wstring deploy_GetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId) {
  wchar_t buf[kRoom] = {};
  if (qrvmcomn_GetProfileStringW(softwareId.c_str(), kPolicyKey, L"", buf, kRoom, historyFile.c_str()) < 0)
    return L"";
  return buf;
}
