// One running copy of a program on Windows: a named mutex, held while its handle is open (so
// it goes when the process ends). The agent's scope names it in the "Global\" namespace, the
// user's in the session's "Local\" one (one copy per desktop session); a runtime directory of
// its own (tests) prefixes the name with its hash. Only this account, LocalSystem and the
// administrators may open it, so no other account can hold the name first.
#include <windows.h>
#include <sddl.h>

#include <new>
#include <vector>

#include "platform/instance.h"
#include "platform/win32/endpoint_pipe.h"
#include "platform/win32/syscall_table.h"

struct PInstanceLock {
  PHandle h;  // the mutex; closing the last handle ends it
};

void PInstanceLockReleaser::operator()(PInstanceLock* l) const { delete l; }

namespace {

std::wstring OwnSidText() {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return L"SY";
  PHandle tok(reinterpret_cast<intptr_t>(t));
  DWORD n = 0;
  GetTokenInformation(t, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> info(n ? n : 1);
  if (!n || !GetTokenInformation(t, TokenUser, info.data(), n, &n)) return L"SY";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) return L"SY";
  std::wstring s = text;
  LocalFree(text);
  return s;
}

}  // namespace

KstStatus pinst_Acquire(const std::string& name, PInstanceLockPtr* out, PrtScope scope) {
  out->reset();
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::wstring full = std::wstring(scope == PrtScope::User ? L"Local\\" : L"Global\\") +
                      psys_Wide(pwin_NamespacePrefix(scope) + name + ".instance");
  std::wstring owner = OwnSidText();
  std::wstring sddl = L"O:" + owner + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + owner + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    sa.lpSecurityDescriptor = sd;
  HANDLE m = CreateMutexW(sa.lpSecurityDescriptor ? &sa : nullptr, FALSE, full.c_str());
  DWORD err = GetLastError();
  if (sd) LocalFree(sd);
  if (!m) return err == ERROR_ACCESS_DENIED ? KST_E_ACCESS_DENIED : psys_StatusFromWin32(err);
  PHandle h(reinterpret_cast<intptr_t>(m));
  // The name exists while a holder keeps it: another copy runs (in this process too).
  if (err == ERROR_ALREADY_EXISTS) return KST_E_BUSY;
  PInstanceLock* l = new (std::nothrow) PInstanceLock{std::move(h)};
  if (!l) return KST_E_FAIL;
  out->reset(l);
  return KST_OK;
}
