/*
 * Reads and writes a product's deployment state as keys in the profile section named by its
 * Software ID. The public functions are thin pairs over shared helpers: text goes through Read and
 * Write, numbers through ReadInt and WriteInt as decimal text, and time stamps through WriteNow.
 * Each setter ends in Write, so the argument check and the flush sit in one place. An empty path
 * or ID reads as the default but is refused on writing.
 */
#include "service/deploy/deploy_history.h"

#include "libs/comn/misc.h"
#include "libs/comn/profile.h"

namespace {

// Read buffer size in characters, terminator included; a longer stored value does not come back
// whole.
constexpr uint32_t kRoom = 260;

// One key written and the file flushed (the profile write with section, key and value absent).
KstStatus Write(const std::wstring& file, const std::wstring& id, const wchar_t* key, const wchar_t* value) {
  if (file.empty() || id.empty()) return KST_E_INVALID_ARG;
  int32_t r = qrvmcomn_WriteProfileStringW(id.c_str(), key, value, file.c_str());
  if (r < 0) return r;
  r = qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, file.c_str());
  // Only negative library results are errors; others become KST_OK, which therefore means that
  // both the write and the flush succeeded.
  return r < 0 ? KstStatus(r) : KST_OK;
}

KstStatus WriteInt(const std::wstring& file, const std::wstring& id, const wchar_t* key, int64_t value) {
  return Write(file, id, key, std::to_wstring(value).c_str());
}

KstStatus WriteNow(const std::wstring& file, const std::wstring& id, const wchar_t* key) {
  wchar_t stamp[64] = {};
  // Without a new stamp nothing is written, so the older one stays in the file.
  if (KstStatus st = qrvmcomn_CreateLocalTimeStampW(stamp, 64); kst_failed(st)) return st;
  return Write(file, id, key, stamp);
}

// A failed read gives the same empty text as an absent key; callers cannot tell the two apart.
std::wstring Read(const std::wstring& file, const std::wstring& id, const wchar_t* key) {
  if (file.empty() || id.empty()) return L"";
  wchar_t buf[kRoom] = {};
  if (qrvmcomn_GetProfileStringW(id.c_str(), key, L"", buf, kRoom, file.c_str()) < 0) return L"";
  return buf;
}

int32_t ReadInt(const std::wstring& file, const std::wstring& id, const wchar_t* key, int32_t def) {
  if (file.empty() || id.empty()) return def;
  return qrvmcomn_GetProfileInt(id.c_str(), key, def, file.c_str());
}

}  // namespace

#define KST_HISTORY_STAMP(Name, Key)                                                      \
  std::wstring deploy_Get##Name(const std::wstring& f, const std::wstring& id) {          \
    return Read(f, id, Key);                                                              \
  }                                                                                       \
  KstStatus deploy_Set##Name(const std::wstring& f, const std::wstring& id) { return WriteNow(f, id, Key); }

// Name and Key are separate because the last two keys are spelled "Lastest" in the file; changing
// that spelling would leave stamps already stored unread.
KST_HISTORY_STAMP(LastTimeInstallation, L"LastTimeInstallation")
KST_HISTORY_STAMP(LastTimeRequest, L"LastTimeRequest")
KST_HISTORY_STAMP(LastPolicyEnforcement, L"LastestPolicyEnforcement")
KST_HISTORY_STAMP(LastPropsCollection, L"LastestPropsCollection")
#undef KST_HISTORY_STAMP

int32_t deploy_GetRequestStatus(const std::wstring& f, const std::wstring& id) {
  // The default must differ from 0, which means that a request was queued.
  return ReadInt(f, id, L"SoftwareRequestStatus", DEPLOY_NEVER_REQUESTED);
}
KstStatus deploy_SetRequestStatus(const std::wstring& f, const std::wstring& id, int32_t status) {
  return WriteInt(f, id, L"SoftwareRequestStatus", status);
}

std::wstring deploy_GetInstallPackage(const std::wstring& f, const std::wstring& id) {
  return Read(f, id, L"InstallPackage");
}
KstStatus deploy_SetInstallPackage(const std::wstring& f, const std::wstring& id, const std::wstring& path) {
  return Write(f, id, L"InstallPackage", path.c_str());
}

int32_t deploy_GetInstallRetryNum(const std::wstring& f, const std::wstring& id) {
  return ReadInt(f, id, L"InstallRetryNum", 0);
}
KstStatus deploy_SetInstallRetryNum(const std::wstring& f, const std::wstring& id, int32_t n) {
  return WriteInt(f, id, L"InstallRetryNum", n);
}
int32_t deploy_GetUseLocalPackage(const std::wstring& f, const std::wstring& id) {
  return ReadInt(f, id, L"UseLocalPackage", 0);
}
KstStatus deploy_SetUseLocalPackage(const std::wstring& f, const std::wstring& id, int32_t n) {
  return WriteInt(f, id, L"UseLocalPackage", n);
}

uint32_t deploy_GetEventMask(const std::wstring& f, const std::wstring& id) {
  return static_cast<uint32_t>(ReadInt(f, id, L"EventMask", 0));
}
// A bit already set changes nothing: 0x02, 0x10 and 0x02 again give 0x12, stored as "18".
KstStatus deploy_AddEventMask(const std::wstring& f, const std::wstring& id, uint32_t bit) {
  return WriteInt(f, id, L"EventMask", static_cast<int64_t>(deploy_GetEventMask(f, id) | bit));
}
// The key stays in the file with the value 0, which reads the same as an absent one.
KstStatus deploy_ClearEventMask(const std::wstring& f, const std::wstring& id) {
  return WriteInt(f, id, L"EventMask", 0);
}
