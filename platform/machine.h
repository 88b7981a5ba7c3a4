// Facts about the machine for the common library's system-information getters: names, user,
// processor, memory, operating system, time zone, language and fixed drives. Each getter
// reads the system afresh; a fact the machine does not offer gives MACHINE_E_NOT_AVAILABLE
// with an empty/zero out-value, never an exception. Any thread may call. The parsers below
// take the text of the system files, so tests feed them fixtures; docs/machine-facts.md says
// which source gives each fact. Network facts are in platform/net.h.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

// The machine does not offer the fact (the Windows "not supported" code).
constexpr KstStatus MACHINE_E_NOT_AVAILABLE = kst_status(0x80070032u);

// ---- Getters ---------------------------------------------------------------------------------
// Windows takes each fact from the system's own calls: the notes "Windows:" below say which.

// The name of the system family the agent reports in its platform text: "Linux", "Windows".
const wchar_t* machine_PlatformName();

// The short host name (up to the first '.'), in the case the system gives it.
KstStatus machine_GetComputerName(std::wstring* out);
// The user of the local console or graphical session (utmp), else the user of this process.
// Windows: the user of the console session (WTSGetActiveConsoleSessionId).
KstStatus machine_GetUserName(std::wstring* out);
// The account (uid) of the local console or graphical session user (utmp); KST_E_NOT_FOUND
// when nobody is logged on there. Windows: the last part (relative identifier) of the user's SID.
KstStatus machine_GetConsoleUid(uint32_t* out);
// The DNS domain of this host; not available when it has none.
KstStatus machine_GetDomainName(std::wstring* out);
// The SMB workgroup of /etc/samba/smb.conf; not available without one. Windows: the workgroup
// the machine joined (NetGetJoinInformation), not available in a domain.
KstStatus machine_GetWorkgroupName(std::wstring* out);

struct MachineCpuInfo {
  std::wstring szModel;    // "model name", e.g. "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"
  std::wstring szVendor;   // "vendor_id", e.g. "GenuineIntel"; empty where not given
  uint32_t nCount = 0;     // logical processors
  uint32_t nMHz = 0;       // nominal speed: cpufreq maximum, else "cpu MHz"; 0 when unknown
                           // (Windows: the processor's description in HKLM\HARDWARE)
  int32_t nFamily = -1, nModel = -1, nStepping = -1;  // -1 where not given
};
KstStatus machine_GetCpu(MachineCpuInfo* out);
// The processor identifier: "<vendor> Family <f> Model <m> Stepping <s>"; empty (and the
// getter's caller reports not available) when the vendor or the numbers are missing.
std::wstring machine_CpuIdText(const MachineCpuInfo& cpu);

// Windows: GlobalMemoryStatusEx, physical memory in total and available.
struct MachineMemory {
  uint64_t nTotal = 0;  // bytes, MemTotal
  uint64_t nFree = 0;   // bytes, MemAvailable (MemFree on kernels without it)
};
KstStatus machine_GetMemory(MachineMemory* out);

// Windows (RtlGetVersion): name "Windows", version id "10.0", pretty name the product name of
// the system's registry ("Windows 10 Pro", with the service pack), kernel release "10.0.19045",
// the numbers, and the service-pack text.
struct MachineOsInfo {
  std::wstring szName;          // os-release NAME ("Debian GNU/Linux"), else "Linux"
  std::wstring szVersionId;     // os-release VERSION_ID ("12"), may be empty
  std::wstring szPrettyName;    // os-release PRETTY_NAME, may be empty
  std::wstring szKernelRelease; // uname release, "6.1.0-18-amd64"
  uint32_t nMajor = 0, nMinor = 0, nBuild = 0;  // from the kernel release: 6, 1, 0
  std::wstring szServicePack;   // always empty on Linux
};
KstStatus machine_GetOsInfo(MachineOsInfo* out);

// Biases in minutes as Windows counts them: UTC = local time + bias.
struct MachineTimeZone {
  std::wstring szName;          // TZ, /etc/timezone or the /etc/localtime link: "Europe/Berlin"
  std::wstring szStandardName;  // abbreviation in standard time, "CET"
  std::wstring szDaylightName;  // abbreviation in daylight time, "CEST"; empty without one
  int32_t nBias = 0;            // standard time: -60 for UTC+1
  int32_t nStandardBias = 0;    // always 0
  int32_t nDaylightBias = 0;    // added to nBias in daylight time: -60 as a rule, 0 without
  bool bDaylight = false;       // the zone has daylight time this year
};
// Windows: GetDynamicTimeZoneInformation, the zone's key name ("W. Europe Standard Time").
KstStatus machine_GetTimeZone(MachineTimeZone* out);

// The Windows language identifier of the user's locale (LC_ALL, LC_MESSAGES, LANG in that
// order); not available (0) for "C", "POSIX" or a language outside the table. Windows: the
// user's interface language (GetUserDefaultUILanguage).
KstStatus machine_GetUserLangId(uint16_t* out);

// A fixed drive: a local block-device file system, lettered C, D, ... in mount order.
struct MachineDrive {
  wchar_t cLetter = 0;
  std::string szMountPoint;
  std::string szDevice;    // "/dev/sda1"
  std::string szFsType;    // "ext4"
  uint32_t nMajor = 0, nMinor = 0;
  uint64_t nTotal = 0;     // bytes; 0 with nFree when the space query failed
  uint64_t nFree = 0;      // all free bytes of the file system
};
// Removable disks (USB sticks, card readers) are left out as Windows does. Windows: the drives
// of type fixed, by their own letters; mount point "C:/", device the system's device name
// ("\Device\HarddiskVolume1"), file system "NTFS", numbers 0.
KstStatus machine_GetFixedDrives(std::vector<MachineDrive>* out);

// ---- Parsers of the system files (no system calls) -------------------------------------------

// /proc/cpuinfo. Not available when no "processor" line is present.
KstStatus machine_ParseCpuInfo(std::string_view text, MachineCpuInfo* out);
// /proc/meminfo. Not available without MemTotal.
KstStatus machine_ParseMemInfo(std::string_view text, MachineMemory* out);
// /proc/self/mountinfo: block devices under /dev/ other than loop, RAM, optical, floppy and
// network block devices, file systems other than optical and compressed images; one drive
// per device (bind mounts and subvolumes count once); at most C to Z. `isRemovable(major,
// minor)` may drop more. Sizes stay 0.
std::vector<MachineDrive> machine_ParseMountInfo(
    std::string_view text, const std::function<bool(uint32_t, uint32_t)>& isRemovable = {});
// /etc/os-release: NAME, VERSION_ID, PRETTY_NAME, shell quoting undone. szName stays empty
// when the text has no NAME.
void machine_ParseOsRelease(std::string_view text, MachineOsInfo* out);
// "6.1.0-18-amd64" -> 6, 1, 0; missing numbers are 0.
void machine_ParseKernelRelease(std::string_view release, MachineOsInfo* out);
// "de_DE.UTF-8", "fr_CA@euro", "ja" -> 0x0407, 0x0C0C, 0x0411; 0 when unknown.
uint16_t machine_LangIdFromLocale(std::string_view locale);
// "/usr/share/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; empty when not under a zoneinfo dir.
std::wstring machine_ZoneFromLink(std::string_view target);
// The [global] "workgroup" of an smb.conf text; empty when none.
std::wstring machine_ParseSmbWorkgroup(std::string_view text);

// One utmp login: its user, terminal line and remote host.
struct MachineLogin {
  std::string szUser, szLine, szHost;
};
// The user of a graphical session (line or host ":<display>"), else of a local console
// ("tty*", "console"); empty when neither is logged on.
std::string machine_PickConsoleUser(const std::vector<MachineLogin>& logins);
