// Tests of the access rules on the Windows named objects: who the system lets open them, and
// a name that another account made first.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/sync_test_util.h"

namespace {

PHandle own(HANDLE h) { return PHandle(reinterpret_cast<intptr_t>(h)); }

// The rights the object's DACL gives the Everyone SID itself (an ACE for Everyone), and
// whether its owner is this process's user.
struct Seen {
  DWORD everyone = 0;
  bool ownerIsUser = false;
  bool hasDacl = false;
};

Seen seen_by_name(const std::wstring& kernelName) {
  Seen out;
  HANDLE h = ::OpenMutexW(READ_CONTROL, FALSE, kernelName.c_str());
  if (!h) h = ::OpenSemaphoreW(READ_CONTROL, FALSE, kernelName.c_str());
  if (!h) h = ::OpenEventW(READ_CONTROL, FALSE, kernelName.c_str());
  PHandle object = own(h);
  EXPECT_NE(h, nullptr) << "no object " << std::string(kernelName.begin(), kernelName.end());
  if (!h) return out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  out.hasDacl = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ::IsWellKnownSid(reinterpret_cast<PSID>(&allowed->SidStart), WinWorldSid))
      out.everyone |= allowed->Mask;
  }
  HANDLE t = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t);
  PHandle token = own(t);
  BYTE buf[256];
  DWORD n = 0;
  if (t && owner && ::GetTokenInformation(t, TokenUser, buf, sizeof buf, &n))
    out.ownerIsUser = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  ::LocalFree(sd);
  return out;
}

// The kernel name the backend gives `name` under the test's runtime directory.
std::wstring kernel_name(const std::string& runDir, const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : runDir) h = (h ^ c) * 1099511628211ull;
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
  hex[16] = L'\0';
  return std::wstring(L"Global\\kst-") + hex + L"-" + std::wstring(name.begin(), name.end());
}

TEST_F(SyncTest, MutexesAreTheOwnersAloneAndEveryAccountMaySignalSemaphoresAndEvents) {
  const std::string run = dir_ + "/run";
  SyncHandle mutex, sem, ev;
  ASSERT_EQ(sync_CreateNamedMutex("KSTEVTINFMUTEX", false, &mutex), KST_OK);
  ASSERT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &sem), KST_OK);
  ASSERT_EQ(sync_CreateNamedEvent("QRVAgentLoadPluginEvent", false, false, &ev), KST_OK);
  const DWORD signal = SYNCHRONIZE | READ_CONTROL | SEMAPHORE_MODIFY_STATE | 0x0001;
  struct Case {
    const char* name;
    DWORD everyone;
  } cases[] = {{"KSTEVTINFMUTEX", 0}, {"KstEventTrigger", signal}, {"QRVAgentLoadPluginEvent", signal}};
  for (const Case& c : cases) {
    Seen s = seen_by_name(kernel_name(run, c.name));
    EXPECT_TRUE(s.hasDacl) << c.name;  // a null DACL would let every account do anything
    EXPECT_EQ(s.everyone, c.everyone) << c.name;
    EXPECT_TRUE(s.ownerIsUser) << c.name;
  }
  // Another handle of this account still opens them.
  SyncHandle again;
  EXPECT_EQ(sync_OpenNamedSemaphore("KstEventTrigger", &again), KST_OK);
  EXPECT_EQ(sync_ReleaseSemaphore(again.get(), 1, nullptr), KST_OK);
  EXPECT_EQ(sync_Wait(sem.get(), 0), SYNC_WAIT_OBJECT_0);
}

TEST_F(SyncTest, ANameAnotherAccountMadeFirstIsRefused) {
  const std::string run = dir_ + "/run";
  // A squatter's objects: owned by the users' group, open to everyone.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  PHandle m = own(::CreateMutexW(&sa, FALSE, kernel_name(run, "KSTEVTINFMUTEX").c_str()));
  PHandle s = own(::CreateSemaphoreW(&sa, 0, 10, kernel_name(run, "KstEventTrigger").c_str()));
  const DWORD e = ::GetLastError();
  ::LocalFree(sd);
  if (!m.get() || !s.get()) {
    GTEST_SKIP() << "this account may not make objects owned by another (error " << e << ")";
  }
  SyncHandle h;
  bool existed = false;
  EXPECT_EQ(sync_CreateNamedMutex("KSTEVTINFMUTEX", true, &h, &existed), KST_E_ACCESS_DENIED);
  EXPECT_FALSE(h);
  EXPECT_EQ(sync_CreateNamedSemaphore("KstEventTrigger", 0, 999999, &h, &existed), KST_E_ACCESS_DENIED);
  EXPECT_FALSE(h);
  m.reset();
  s.reset();
  // Once the squatter's objects are gone, the names are made afresh.
  EXPECT_EQ(sync_CreateNamedMutex("KSTEVTINFMUTEX", true, &h, &existed), KST_OK);
  EXPECT_FALSE(existed);
}

}  // namespace
