// The owner-only access list (the POSIX 0600/0700) and the test for it, through the
// security descriptor language so that the entries stay readable here.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/file_win32.h"

namespace {

// This process's account as a SID text ("S-1-5-18" for the service).
std::wstring account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  PHandle own(reinterpret_cast<intptr_t>(token));
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n ? n : 1);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::wstring s = text;
  ::LocalFree(text);
  return s;
}

KstStatus make_sd(const std::wstring& sddl, PSECURITY_DESCRIPTOR* out) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, out, nullptr))
    return pfw_Fail();
  return KST_OK;
}

std::wstring owner_only_sddl(bool bDirectory, const std::wstring& sid) {
  return L"D:P(A;" + std::wstring(bDirectory ? L"OICI" : L"") + L";FA;;;" + sid + L")";
}

}  // namespace

PfwOwnerOnly::~PfwOwnerOnly() {
  if (sd) ::LocalFree(sd);
}

KstStatus pfw_MakeOwnerOnly(bool bDirectory, PfwOwnerOnly* out) {
  const std::wstring sid = account_sid();
  if (sid.empty()) return pfw_Fail();
  KstStatus s = make_sd(owner_only_sddl(bDirectory, sid), &out->sd);
  if (kst_failed(s)) return s;
  out->sa.nLength = sizeof out->sa;
  out->sa.lpSecurityDescriptor = out->sd;
  out->sa.bInheritHandle = FALSE;
  return KST_OK;
}

bool pfw_IsOwnerOnly(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  PSID me = nullptr;
  const std::wstring sid = account_sid();
  if (!sid.empty()) ::ConvertStringSidToSidW(sid.c_str(), &me);
  PSID system = nullptr;
  ::ConvertStringSidToSidW(L"S-1-5-18", &system);
  bool only = dacl != nullptr;  // no list at all lets everyone in
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // The system itself may always read a file, as root may on POSIX.
    only = (owner && ::EqualSid(who, owner)) || (me && ::EqualSid(who, me)) || (system && ::EqualSid(who, system));
  }
  if (me) ::LocalFree(me);
  if (system) ::LocalFree(system);
  ::LocalFree(sd);
  return only;
}

KstStatus pfw_SetAccess(const std::wstring& path, bool bOwnerOnly, bool bDirectory) {
  const std::wstring sid = account_sid();
  if (sid.empty()) return pfw_Fail();
  const std::wstring inherit = bDirectory ? L"OICI" : L"";
  const std::wstring sddl = bOwnerOnly ? owner_only_sddl(bDirectory, sid)
                                       : L"D:(A;" + inherit + L";FA;;;" + sid + L")(A;" + inherit +
                                             L";FA;;;SY)(A;" + inherit + L";FA;;;BA)(A;" + inherit +
                                             L";FRFX;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  KstStatus s = make_sd(sddl, &sd);
  if (kst_failed(s)) return s;
  // SetFileSecurityW takes the protection from the descriptor's own control bits (Wine also
  // leaves a list set through SetNamedSecurityInfoW unapplied).
  BOOL ok = ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, sd);
  DWORD e = ok ? 0 : ::GetLastError();
  ::LocalFree(sd);
  return ok ? KST_OK : pfw_Fail(e);
}
