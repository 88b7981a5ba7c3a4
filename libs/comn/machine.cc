// The machine getters: each takes its facts from the facts source and shapes them into the
// caller's buffer under one room rule (machine.h).
#include "libs/comn/machine.h"

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/machine_cache.h"
#include "platform/clock.h"

namespace {

// The one room rule: the whole value or "" with a failure.
int32_t Put(wchar_t* buffer, uint32_t size, KstStatus st, const std::wstring& value) {
  if (!buffer) return KST_E_INVALID_ARG;
  // There is no room even for the terminator, so the buffer is left untouched.
  if (size == 0) return KST_E_MORE_DATA;
  // Emptied before the checks below, so each failure from here on leaves "" and not old contents.
  buffer[0] = 0;
  // KST_E_MORE_DATA is kept for a caller's buffer that is too short. The same code coming from the
  // facts source is turned into KST_E_FAIL, so that a caller does not take it for a reason to
  // offer more room.
  if (kst_failed(st)) return st == KST_E_MORE_DATA ? KST_E_FAIL : st;
  if (value.empty()) return MACHINE_E_NOT_AVAILABLE;
  // Sizes count wide characters and include the terminator: "/opt" needs 5, and a size of 4 gives
  // KST_E_MORE_DATA with an empty buffer.
  if (value.size() + 1 > size) return KST_E_MORE_DATA;
  text_CopyBounded(buffer, size, value);
  return KST_OK;
}

// Checks the buffer before calling `get`, so a null buffer costs no lookup. The value goes to Put
// even after a failure, because Put looks at the status first.
int32_t PutText(wchar_t* buffer, uint32_t size, KstStatus (*get)(std::wstring*)) {
  if (!buffer) return KST_E_INVALID_ARG;
  std::wstring v;
  KstStatus st = get(&v);
  return Put(buffer, size, st, v);
}

std::wstring Num(uint64_t n) { return std::to_wstring(n); }

// Whole units of 1,048,576 bytes, rounded down: 1,572,864 bytes give "1 MB", and anything below
// one unit gives "0 MB".
std::wstring Megabytes(uint64_t bytes) { return Num(bytes / 1024 / 1024) + L" MB"; }

// "UTC+01:00" for a Windows bias of -60 (UTC = local + bias).
std::wstring UtcOffset(int32_t bias) {
  int32_t east = -bias;
  wchar_t sign = east < 0 ? L'-' : L'+';
  // The sign is taken first so that the division works on a positive number. A bias of 210 gives
  // -210 east, then '-' and 210, which prints "UTC-03:30".
  if (east < 0) east = -east;
  wchar_t buf[32];
  std::swprintf(buf, 32, L"UTC%lc%02d:%02d", static_cast<wint_t>(sign), east / 60, east % 60);
  return buf;
}

}  // namespace

int32_t qrvmcomn_get_platform(wchar_t* buffer, uint32_t size) {
  return Put(buffer, size, KST_OK, machine_PlatformName());
}

int32_t qrvmcomn_get_computer_name(wchar_t* buffer, uint32_t size) {
  return PutText(buffer, size, machine_internal_Source().computerName);
}
int32_t qrvmcomn_get_user_name(wchar_t* buffer, uint32_t size) {
  return PutText(buffer, size, machine_internal_Source().userName);
}
int32_t qrvmcomn_get_domain_name(wchar_t* buffer, uint32_t size) {
  return PutText(buffer, size, machine_internal_Source().domainName);
}
int32_t qrvmcomn_get_workgroup_name(wchar_t* buffer, uint32_t size) {
  return PutText(buffer, size, machine_internal_Source().workgroupName);
}

int32_t qrvmcomn_get_processor(wchar_t* buffer, uint32_t size) {
  MachineCpuInfo cpu;
  KstStatus st = machine_internal_Cpu(&cpu);
  return Put(buffer, size, st, cpu.szModel);
}

int32_t qrvmcomn_get_num_processors(uint32_t* count) {
  if (!count) return KST_E_INVALID_ARG;
  *count = 0;
  MachineCpuInfo cpu;
  KstStatus st = machine_internal_Cpu(&cpu);
  if (kst_failed(st)) return st;
  // A count of zero is reported as a missing fact, not as a machine without processors.
  if (cpu.nCount == 0) return MACHINE_E_NOT_AVAILABLE;
  *count = cpu.nCount;
  return KST_OK;
}

int32_t qrvmcomn_get_processor_speed(wchar_t* buffer, uint32_t size) {
  MachineCpuInfo cpu;
  KstStatus st = machine_internal_Cpu(&cpu);
  // A speed of 0 stands for unknown: the empty text makes Put return MACHINE_E_NOT_AVAILABLE where
  // "0 MHz" would look like a real value.
  return Put(buffer, size, st, cpu.nMHz ? Num(cpu.nMHz) + L" MHz" : std::wstring());
}

int32_t qrvmcomn_get_cpu_id(wchar_t* buffer, uint32_t size) {
  MachineCpuInfo cpu;
  KstStatus st = machine_internal_Cpu(&cpu);
  // The id text is built only from facts that were read successfully.
  return Put(buffer, size, st, kst_failed(st) ? std::wstring() : machine_CpuIdText(cpu));
}

int32_t qrvmcomn_get_os_type(wchar_t* buffer, uint32_t size) {
  MachineOsInfo os;
  KstStatus st = machine_internal_Os(&os);
  return Put(buffer, size, st, os.szName);
}

int32_t qrvmcomn_get_os_type_2(wchar_t* buffer, uint32_t size) {
  MachineOsInfo os;
  KstStatus st = machine_internal_Os(&os);
  std::wstring v = os.szPrettyName;
  // Without a pretty name the text is put together from name and version: "Name" and "12" give
  // "Name 12". A version without a name is not used, so the result stays empty and is reported as
  // not available.
  if (v.empty()) {
    v = os.szName;
    if (!v.empty() && !os.szVersionId.empty()) v += L" " + os.szVersionId;
  }
  return Put(buffer, size, st, v);
}

int32_t qrvmcomn_get_platform_2(wchar_t* buffer, uint32_t size) {
  MachineOsInfo os;
  KstStatus st = machine_internal_Os(&os);
  // Without a kernel release the value is left empty, so the caller gets MACHINE_E_NOT_AVAILABLE
  // and not the bare platform name.
  return Put(buffer, size, st, os.szKernelRelease.empty() ? L""
                                         : machine_PlatformName() + (L" " + os.szKernelRelease));
}

int32_t qrvmcomn_get_os_version(wchar_t* version, uint32_t versionSize, uint32_t* build,
                                wchar_t* csd, uint32_t csdSize, uint32_t* major,
                                uint32_t* minor) {
  // The numbers are cleared before any check, so they read 0 after every failure, a null `version`
  // included. They are filled in at the very end, once both texts have fitted.
  if (build) *build = 0;
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (!version) return KST_E_INVALID_ARG;
  if (csd && csdSize > 0) csd[0] = 0;
  MachineOsInfo os;
  KstStatus st = machine_internal_Os(&os);
  // Major 6 and minor 1 give "6.1". The kernel release decides whether the numbers count as known;
  // without it the version is empty and Put reports it as not available.
  std::wstring v = os.szKernelRelease.empty() ? L"" : Num(os.nMajor) + L"." + Num(os.nMinor);
  int32_t r = Put(version, versionSize, st, v);
  if (r != KST_OK) return r;
  if (csd) {
    // An empty service pack still needs one character for its terminator, so a `csd` of size 0
    // fails here. The version has already been copied by now and is cleared again, so that the
    // caller does not get half an answer.
    if (csdSize < os.szServicePack.size() + 1) {
      version[0] = 0;
      if (csdSize > 0) csd[0] = 0;
      return KST_E_MORE_DATA;
    }
    text_CopyBounded(csd, csdSize, os.szServicePack);
  }
  if (build) *build = os.nBuild;
  if (major) *major = os.nMajor;
  if (minor) *minor = os.nMinor;
  return KST_OK;
}

// The answer is fixed when the program is built and names the build's target: a 32-bit x86 build
// reports "i686" on a 64-bit machine too. A target not listed gives the empty text and so
// MACHINE_E_NOT_AVAILABLE.
int32_t qrvmcomn_get_os_oemid(wchar_t* buffer, uint32_t size) {
#if defined(__x86_64__)
  const wchar_t* arch = L"x86_64";
#elif defined(__aarch64__)
  const wchar_t* arch = L"aarch64";
#elif defined(__i386__)
  const wchar_t* arch = L"i686";
#elif defined(__arm__)
  const wchar_t* arch = L"arm";
#else
  const wchar_t* arch = L"";
#endif
  return Put(buffer, size, KST_OK, arch);
}

int32_t qrvmcomn_get_total_memory(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  MachineMemory m;
  KstStatus st = machine_internal_Source().memory(&m);
  return Put(buffer, size, st, m.nTotal ? Megabytes(m.nTotal) : std::wstring());
}

int32_t qrvmcomn_get_free_memory(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  MachineMemory m;
  KstStatus st = machine_internal_Source().memory(&m);
  // The test is on the total, not on the free amount: a total of 0 means the facts are unknown,
  // while a machine with no memory left must still read "0 MB".
  return Put(buffer, size, st, m.nTotal ? Megabytes(m.nFree) : std::wstring());
}

int32_t qrvmcomn_get_ip_addr(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  std::vector<std::wstring> ips;
  KstStatus st = machine_internal_Source().ipAddresses(&ips);
  // Reports the first address of the list and drops the rest. The test for an empty list must come
  // first, as front() on an empty vector is undefined.
  return Put(buffer, size, st, ips.empty() ? std::wstring() : ips.front());
}

int32_t qrvmcomn_get_ip_hostname(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  const QrvmFactsSource& src = machine_internal_Source();
  std::wstring name, domain;
  KstStatus st = src.computerName(&name);
  // The domain is optional: when it is empty or cannot be read, the bare computer name is still a
  // success. "pc1" with domain "lan" gives "pc1.lan".
  if (kst_succeeded(st) && !name.empty() && kst_succeeded(src.domainName(&domain)) &&
      !domain.empty()) {
    name += L"." + domain;
  }
  return Put(buffer, size, st, name);
}

int32_t qrvmcomn_get_ipx_addr(wchar_t* buffer, uint32_t size) {
  // A fixed answer, sent through Put so that the buffer is checked and emptied as in the other
  // getters.
  return Put(buffer, size, MACHINE_E_NOT_AVAILABLE, L"");
}

int32_t qrvmcomn_get_net_addr(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  std::vector<std::wstring> macs;
  KstStatus st = machine_internal_Source().macAddresses(&macs);
  return Put(buffer, size, st, macs.empty() ? std::wstring() : macs.front());
}

int32_t qrvmcomn_get_net_addr_list(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  std::vector<std::wstring> macs;
  KstStatus st = machine_internal_Source().macAddresses(&macs);
  std::wstring list;
  for (const std::wstring& m : macs) {
    if (m.empty()) continue;
    std::wstring next = list.empty() ? m : list + L";" + m;
    // With addresses of 17 characters, two need 36 and three need 54, so a size of 40 returns two
    // with KST_OK. The first address is taken without this test; if it does not fit, Put reports
    // KST_E_MORE_DATA and not an empty list.
    if (!list.empty() && next.size() + 1 > size) break;  // keep the whole addresses that fit
    list = std::move(next);
  }
  return Put(buffer, size, st, list);
}

int32_t qrvmcomn_get_system_time(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  // The time comes from the facts source like the other facts, not straight from the system clock.
  std::time_t t = static_cast<std::time_t>(machine_internal_Source().now());
  std::tm tm{};
  if (!pclock_ToLocal(t, &tm)) return Put(buffer, size, KST_E_FAIL, L"");
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return Put(buffer, size, KST_OK, buf);
}

int32_t qrvmcomn_get_time_zone_info(wchar_t* buffer, uint32_t size) {
  if (!buffer) return KST_E_INVALID_ARG;
  MachineTimeZone tz;
  KstStatus st = machine_internal_Source().timeZone(&tz);
  std::wstring names = tz.szStandardName;
  if (!tz.szDaylightName.empty()) names += (names.empty() ? L"" : L"/") + tz.szDaylightName;
  // Standard "CET", daylight "CEST", a bias of -60 and the zone name "Europe/Paris" give
  // "Europe/Paris (CET/CEST, UTC+01:00)". With no names at all just "UTC+01:00" is left, so the
  // text is not empty and a failure can come only from the source's status or the room rule.
  std::wstring inner = names.empty() ? UtcOffset(tz.nBias) : names + L", " + UtcOffset(tz.nBias);
  std::wstring v = tz.szName.empty() ? inner : tz.szName + L" (" + inner + L")";
  return Put(buffer, size, st, v);
}

int32_t qrvmcomn_get_program_files_dir(wchar_t* buffer, uint32_t size) {
  // A fixed path; whether the directory exists is not checked.
  return Put(buffer, size, KST_OK, L"/opt");
}

int32_t qrvmcomn_get_program_files_common_dir(wchar_t* buffer, uint32_t size) {
  return Put(buffer, size, KST_OK, L"/usr/local");
}

int32_t qrvmcomn_get_disk_free_spaceW(const wchar_t* path, uint64_t* freeBytes,
                                      uint64_t* totalBytes) {
  // Cleared before the arguments are checked, so a refused or failed call leaves zeros.
  // `totalBytes` may be null, `freeBytes` may not.
  if (freeBytes) *freeBytes = 0;
  if (totalBytes) *totalBytes = 0;
  if (!path || !*path || !freeBytes) return KST_E_INVALID_ARG;
  PFileSpace sp;
  KstStatus st = machine_internal_Source().space(text_WideToUtf8(path), &sp);
  if (kst_failed(st)) return st;
  *freeBytes = sp.nAvailable;
  if (totalBytes) *totalBytes = sp.nTotal;
  return KST_OK;
}

int32_t qrvmcomn_is_dialup_network_logon() {
  // The result is a plain 1 or 0 and not a status, so a caller must not compare it with KST_OK.
  return machine_internal_Source().dialUpLogon() ? 1 : 0;
}

int32_t qrvmcomn_IsWinNT() { return machine_internal_Source().isNT() ? 1 : 0; }
