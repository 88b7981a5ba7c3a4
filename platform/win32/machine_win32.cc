// Windows backend of the getters of platform/machine.h: the system's own calls (names,
// sessions, memory, version, time zone, volumes) and the processor's description that the
// system keeps in the registry. The text parsers of posix/machine_parse.cc are shared.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "common/text.h"
#include "platform/machine.h"
#include "platform/win32/endpoint_pipe.h"

namespace {

// Shared ending of the text getters: the helpers return empty text on failure, and this turns it
// into "not available". `out` is overwritten either way.
KstStatus give(std::wstring* out, std::wstring v) {
  *out = std::move(v);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

// Asks twice: the first call fails but gives the size with the ending null, the second gives the
// length without it. For "PC1" n is 4, then 3, and the resize drops the null.
std::wstring computer_name_ex(COMPUTER_NAME_FORMAT kind) {
  DWORD n = 0;
  ::GetComputerNameExW(kind, nullptr, &n);
  if (n == 0) return {};
  std::wstring s(n, L'\0');
  if (!::GetComputerNameExW(kind, s.data(), &n)) return {};
  s.resize(n);
  return s;
}

// A text value of the machine's own registry (read straight from the system: the registry
// concern may point at a test store).
std::wstring machine_reg_text(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[512];
  // The size is in bytes, so 1024 here. A longer value, a missing one or one of another type gives
  // empty text.
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  return std::wstring(text_Trim(std::wstring_view(buf)));
}

// Zero stands for a missing value or one of another type, so a stored zero looks the same.
DWORD machine_reg_dword(const wchar_t* key, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return 0;
  return v;
}

// The user of the session at the physical console; empty when nobody is logged on there.
std::wstring console_user() {
  DWORD session = ::WTSGetActiveConsoleSessionId();
  // This value means that no session is attached to the console.
  if (session == 0xFFFFFFFFu) return {};
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  std::wstring user;
  // At the logon screen the call can succeed with an empty name, which the callers treat as
  // nobody. The name is copied before its buffer is freed.
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes) && name) {
    user = name;
    ::WTSFreeMemory(name);
  }
  return user;
}

std::wstring process_user() {
  // UNLEN leaves out the ending null, hence the extra place.
  wchar_t buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  return ::GetUserNameW(buf, &n) ? std::wstring(buf) : std::wstring();
}

// The number after `word` in an identifier such as "Intel64 Family 6 Model 79 Stepping 1".
int32_t number_after(const std::wstring& text, const wchar_t* word) {
  // The words are passed with their trailing space, so the number starts right after the match.
  size_t at = text.find(word);
  if (at == std::wstring::npos) return -1;
  const wchar_t* p = text.c_str() + at + wcslen(word);
  wchar_t* end = nullptr;
  // Stops at the first character that is not a digit: "79 Stepping 1" gives 79. When no digit was
  // read, end equals p and the result is -1, as for a missing word.
  long v = std::wcstol(p, &end, 10);
  return end == p ? -1 : static_cast<int32_t>(v);
}

}  // namespace

KstStatus machine_GetComputerName(std::wstring* out) {
  // The DNS host name comes first because the NetBIOS name is cut to 15 characters.
  std::wstring h = computer_name_ex(ComputerNameDnsHostname);
  if (h.empty()) h = computer_name_ex(ComputerNameNetBIOS);
  // Keeps the part before the first dot; without a dot, find gives npos and substr takes the whole
  // name.
  return give(out, h.substr(0, h.find(L'.')));
}

KstStatus machine_GetUserName(std::wstring* out) {
  std::wstring user = console_user();
  // The console user goes first because a service runs under an account of its own; that account
  // is only the fallback.
  return give(out, user.empty() ? process_user() : user);
}

KstStatus machine_GetConsoleUid(uint32_t* out) {
  std::wstring user = console_user();
  // No fallback to the process's account here, unlike machine_GetUserName: a number is given only
  // for someone at the console.
  if (user.empty()) return KST_E_NOT_FOUND;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use;
  // The SID buffer has the largest size a SID can have, so one call is enough. The domain is not
  // used, but the call fails without room for it.
  if (!::LookupAccountNameW(nullptr, user.c_str(), sid, &sidSize, domain, &domainSize, &use) ||
      !::IsValidSid(sid))
    return KST_E_NOT_FOUND;
  // The number the message channel gives the same account (a SID's last part may repeat
  // across domains).
  *out = pwin_AccountNumberOfSid(sid);
  // All bits set means the account has no number; `out` still holds that value when this fails.
  return *out == 0xFFFFFFFFu ? KST_E_NOT_FOUND : KST_OK;
}

KstStatus machine_GetDomainName(std::wstring* out) {
  return give(out, computer_name_ex(ComputerNameDnsDomain));
}

KstStatus machine_GetWorkgroupName(std::wstring* out) {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  std::wstring group;
  if (::NetGetJoinInformation(nullptr, &name, &status) == NERR_Success && name) {
    // On a domain member the same call returns the domain's name, so the status decides whether
    // the name is a workgroup.
    if (status == NetSetupWorkgroupName) group = name;
    ::NetApiBufferFree(name);
  }
  return give(out, group);
}

KstStatus machine_GetCpu(MachineCpuInfo* out) {
  *out = MachineCpuInfo{};
  // The native call describes the real processor even to a 32-bit program on 64-bit Windows.
  SYSTEM_INFO si;
  ::GetNativeSystemInfo(&si);
  // Counts logical processors, not cores or sockets. It alone decides the result at the end; the
  // other fields may stay empty, 0 or -1.
  out->nCount = si.dwNumberOfProcessors;
  // Subkey 0 is the first logical processor, taken to describe them all.
  const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  out->szModel = machine_reg_text(key, L"ProcessorNameString");
  out->szVendor = machine_reg_text(key, L"VendorIdentifier");
  out->nMHz = machine_reg_dword(key, L"~MHz");
  std::wstring id = machine_reg_text(key, L"Identifier");
  out->nFamily = number_after(id, L"Family ");
  out->nModel = number_after(id, L"Model ");
  out->nStepping = number_after(id, L"Stepping ");
  // Without a family from the registry, the x64 system info supplies all three numbers. The
  // revision holds the model in its high byte and the stepping in its low one: 0x4F01 gives model
  // 79, stepping 1.
  if (out->nFamily < 0 && si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
    out->nFamily = si.wProcessorLevel;
    out->nModel = si.wProcessorRevision >> 8;
    out->nStepping = si.wProcessorRevision & 0xFF;
  }
  return out->nCount ? KST_OK : MACHINE_E_NOT_AVAILABLE;
}

KstStatus machine_GetMemory(MachineMemory* out) {
  *out = MachineMemory{};
  MEMORYSTATUSEX m;
  // The call fails unless the structure's size is set first.
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return MACHINE_E_NOT_AVAILABLE;
  out->nTotal = m.ullTotalPhys;
  out->nFree = m.ullAvailPhys;
  return KST_OK;
}

KstStatus machine_GetOsInfo(MachineOsInfo* out) {
  *out = MachineOsInfo{};
  // RtlGetVersion tells the truth whatever the program's manifest says (GetVersionEx does not).
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  // ntdll is loaded in every Windows process, so its handle is only looked up and needs no
  // release.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return MACHINE_E_NOT_AVAILABLE;
  out->nMajor = v.dwMajorVersion;
  out->nMinor = v.dwMinorVersion;
  out->nBuild = v.dwBuildNumber;
  out->szServicePack = v.szCSDVersion;
  out->szName = L"Windows";
  // Version 10.0 with build 19045 gives "10.0" here and "10.0.19045" as the kernel release.
  out->szVersionId = std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion);
  out->szKernelRelease = out->szVersionId + L"." + std::to_wstring(v.dwBuildNumber);
  out->szPrettyName = machine_reg_text(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  if (out->szPrettyName.empty()) out->szPrettyName = L"Windows " + out->szVersionId;
  // Added to the registry name and to the fallback alike: "Windows 6.1" becomes "Windows 6.1
  // Service Pack 1".
  if (!out->szServicePack.empty()) out->szPrettyName += L" " + out->szServicePack;
  return KST_OK;
}

KstStatus machine_GetTimeZone(MachineTimeZone* out) {
  *out = MachineTimeZone{};
  DYNAMIC_TIME_ZONE_INFORMATION z{};
  if (::GetDynamicTimeZoneInformation(&z) == TIME_ZONE_ID_INVALID) return MACHINE_E_NOT_AVAILABLE;
  // The key name is the same in every system language, while the standard name is translated, so
  // it serves only when the key is empty.
  out->szName = z.TimeZoneKeyName[0] ? z.TimeZoneKeyName : z.StandardName;
  out->szStandardName = z.StandardName;
  // A month of zero means that the zone has no change to daylight time; its name and bias are then
  // left out.
  out->bDaylight = z.DaylightDate.wMonth != 0;
  if (out->bDaylight) out->szDaylightName = z.DaylightName;
  // Biases are minutes to add to local time to get UTC. Central Europe has -60, with 0 more in
  // winter and -60 more in summer, so -120 in all for UTC+2.
  out->nBias = z.Bias;
  out->nStandardBias = z.StandardBias;
  out->nDaylightBias = out->bDaylight ? z.DaylightBias : 0;
  return KST_OK;
}

KstStatus machine_GetUserLangId(uint16_t* out) {
  *out = ::GetUserDefaultUILanguage();
  // Zero is the only sign of failure.
  return *out ? KST_OK : MACHINE_E_NOT_AVAILABLE;
}

KstStatus machine_GetFixedDrives(std::vector<MachineDrive>* out) {
  out->clear();
  DWORD present = ::GetLogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    // Bit 0 stands for A, so C is tested with bit 2.
    if (!(present & (1u << (letter - L'A')))) continue;
    wchar_t root[] = {letter, L':', L'\\', 0};
    if (::GetDriveTypeW(root) != DRIVE_FIXED) continue;
    MachineDrive d;
    d.cLetter = letter;
    d.szMountPoint = text_WideToUtf8(std::wstring{letter, L':', L'/'});
    wchar_t device[MAX_PATH] = {};
    // The device query takes "C:" without the backslash that the drive type and volume calls want.
    wchar_t dos[] = {letter, L':', 0};
    if (::QueryDosDeviceW(dos, device, MAX_PATH)) d.szDevice = text_WideToUtf8(device);
    wchar_t fs[MAX_PATH + 1] = {};
    // A failure here or in the queries around it does not drop the drive: it is listed with the
    // fields that could be read.
    if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1))
      d.szFsType = text_WideToUtf8(fs);
    ULARGE_INTEGER avail, total, free;
    if (::GetDiskFreeSpaceExW(root, &avail, &total, &free)) {
      d.nTotal = total.QuadPart;
      // Free space of the whole volume, not the share a quota leaves to this user.
      d.nFree = free.QuadPart;
    }
    out->push_back(std::move(d));
  }
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

const wchar_t* machine_PlatformName() { return L"Windows"; }
