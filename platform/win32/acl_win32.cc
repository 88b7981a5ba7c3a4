// Access lists of directories on Windows: a protected DACL (revision 2) of access-allowed
// entries, each inherited by files and subdirectories, set through SetNamedSecurityInfoW.
// Accounts are SIDs: Everyone S-1-1-0, Administrators S-1-5-32-544, the process token's user,
// or a name looked up on the local machine.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/acl.h"
#include "platform/win32/syscall_table.h"

namespace {

using Sid = std::vector<BYTE>;

DWORD Mask(PAclRight r) {
  switch (r) {
    case PAclRight::Full: return FILE_ALL_ACCESS;
    case PAclRight::Write: return FILE_GENERIC_WRITE;
    case PAclRight::Read: break;
  }
  return FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
}

bool WellKnown(WELL_KNOWN_SID_TYPE type, Sid* out) {
  DWORD n = SECURITY_MAX_SID_SIZE;
  out->assign(n, 0);
  if (!CreateWellKnownSid(type, nullptr, out->data(), &n)) return false;
  out->resize(n);
  return true;
}

bool TokenUser(Sid* out) {
  HANDLE tok = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &tok) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
    return false;
  PHandle owner(reinterpret_cast<intptr_t>(tok));
  DWORD n = 0;
  GetTokenInformation(tok, ::TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n ? n : 1);
  if (!GetTokenInformation(tok, ::TokenUser, buf.data(), n, &n)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  out->assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  return true;
}

KstStatus Named(const std::string& name, Sid* out) {
  std::wstring w = psys_Wide(name);
  DWORD nSid = 0, nDomain = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, w.c_str(), nullptr, &nSid, nullptr, &nDomain, &use);
  if (!nSid) return KST_E_NOT_FOUND;
  out->assign(nSid, 0);
  std::wstring domain(nDomain + 1, L'\0');
  if (!LookupAccountNameW(nullptr, w.c_str(), out->data(), &nSid, domain.data(), &nDomain, &use))
    return KST_E_NOT_FOUND;
  return KST_OK;
}

KstStatus SidOf(const PAclEntry& e, Sid* out) {
  switch (e.account) {
    case PAclAccount::Everyone: return WellKnown(WinWorldSid, out) ? KST_OK : KST_E_FAIL;
    case PAclAccount::Administrators: return WellKnown(WinBuiltinAdministratorsSid, out) ? KST_OK : KST_E_FAIL;
    case PAclAccount::CurrentUser: return TokenUser(out) ? KST_OK : KST_E_FAIL;
    case PAclAccount::Named: return Named(e.name, out);
  }
  return KST_E_FAIL;
}

KstStatus FromWin32(DWORD e) {
  if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return KST_E_NOT_SUPPORTED;
  return psys_StatusFromWin32(e);
}

// The volume keeps access lists (NTFS does; FAT does not).
bool KeepsAccessLists(const std::wstring& path) {
  wchar_t root[MAX_PATH];
  if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH)) return true;  // let the set call tell
  DWORD flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

KstStatus CheckDirectory(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return psys_StatusFromWin32(GetLastError());
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return KST_E_NOT_FOUND;
  return KeepsAccessLists(path) ? KST_OK : KST_E_NOT_SUPPORTED;
}

struct Ace {
  Sid sid;
  DWORD mask;
  BYTE flags;
};

// Builds the ACL of the entries, in order, and sets it as the directory's whole, protected
// DACL (nothing inherited from the parent joins it).
KstStatus SetDacl(const std::wstring& path, const std::vector<Ace>& aces) {
  DWORD size = sizeof(ACL);
  for (const Ace& a : aces) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(a.sid.size());
  std::vector<BYTE> buf(size);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) return FromWin32(GetLastError());
  for (const Ace& a : aces)
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.mask, const_cast<BYTE*>(a.sid.data())))
      return FromWin32(GetLastError());
  DWORD e = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr);
  return e == ERROR_SUCCESS ? KST_OK : FromWin32(e);
}

constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

}  // namespace

KstStatus pacl_SetDirectoryAccess(const std::string& path, const std::vector<PAclEntry>& entries) {
  std::wstring w = psys_WidePath(path);
  KstStatus s = CheckDirectory(w);
  if (s != KST_OK) return s;
  std::vector<Ace> aces;
  for (const PAclEntry& e : entries) {
    Ace a;
    s = SidOf(e, &a.sid);
    if (s != KST_OK) return s;
    bool bTwice = false;
    for (const Ace& b : aces) bTwice = bTwice || b.sid == a.sid;
    if (bTwice) continue;  // an account keeps its first right
    a.mask = Mask(e.right);
    a.flags = kInherit;
    aces.push_back(std::move(a));
  }
  return SetDacl(w, aces);
}

KstStatus pacl_Describe(const std::string& path, std::string* out) {
  std::wstring w = psys_WidePath(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return psys_StatusFromWin32(GetLastError());
  if (!KeepsAccessLists(w)) return KST_E_NOT_SUPPORTED;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd);
  if (e != ERROR_SUCCESS) return FromWin32(e);
  LPWSTR text = nullptr;
  BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &text, nullptr);
  DWORD err = GetLastError();
  LocalFree(sd);
  if (!ok) return FromWin32(err);
  *out = psys_Utf8(text);
  LocalFree(text);
  return KST_OK;
}

// Windows has no sticky bit; the same rule is an access list: Everyone may read the
// directory and add files and folders but not delete others' (no delete-child, and what is
// inherited is read only), while the creator of a file or folder has full rights over it.
// Entries of other accounts stay as they are.
KstStatus pacl_SetSticky(const std::string& path) {
  std::wstring w = psys_WidePath(path);
  KstStatus s = CheckDirectory(w);
  if (s != KST_OK) return s;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd);
  if (e != ERROR_SUCCESS) return FromWin32(e);
  Sid everyone, creator;
  if (!WellKnown(WinWorldSid, &everyone) || !WellKnown(WinCreatorOwnerSid, &creator)) {
    LocalFree(sd);
    return KST_E_FAIL;
  }
  std::vector<Ace> aces;
  bool bEveryone = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* p = nullptr;
    if (!GetAce(dacl, i, &p)) continue;
    auto* h = static_cast<ACE_HEADER*>(p);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERITED_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(p);
    PSID sid = &allowed->SidStart;
    Sid one(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    if (one == everyone) {
      bEveryone = true;
      continue;
    }
    if (one == creator) continue;
    aces.push_back({std::move(one), allowed->Mask, static_cast<BYTE>(h->AceFlags)});
  }
  LocalFree(sd);
  if (bEveryone) {
    aces.push_back({everyone, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, 0});
    aces.push_back({everyone, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, kInherit | INHERIT_ONLY_ACE});
  }
  aces.push_back({creator, FILE_ALL_ACCESS, kInherit | INHERIT_ONLY_ACE});
  return SetDacl(w, aces);
}
