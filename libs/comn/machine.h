// qvcomn32 machine facts: the system-information getters of the property report and the
// agent's identity (names, processor, operating system, memory, addresses, time, disks), the
// Windows-family question, and the library's per-thread attachment. Facts come from
// platform/machine.h and platform/net.h through a replaceable facts source, so tests feed
// known machines; docs/machine-facts.md maps each getter to its source.
//
// Text getters take a wide buffer and its room in characters (terminator included) and give
// a signed 32-bit status:
//   KST_OK                  the whole value and its terminator were written
//   MACHINE_E_NOT_AVAILABLE the machine has no such fact; the buffer holds ""
//   KST_E_MORE_DATA         the value does not fit; the buffer holds "" (never a cut value,
//                           which callers could not tell from a real one); with room 0
//                           nothing is written
//   KST_E_INVALID_ARG       a null buffer or out-argument
// Any thread may call any getter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/file.h"
#include "platform/machine.h"

// ---- The facts source ------------------------------------------------------------------------

// Where the getters take their facts. Every member must be set.
struct QrvmFactsSource {
  KstStatus (*computerName)(std::wstring* out);
  KstStatus (*userName)(std::wstring* out);
  KstStatus (*domainName)(std::wstring* out);
  KstStatus (*workgroupName)(std::wstring* out);
  KstStatus (*cpu)(MachineCpuInfo* out);
  KstStatus (*memory)(MachineMemory* out);
  KstStatus (*osInfo)(MachineOsInfo* out);
  KstStatus (*timeZone)(MachineTimeZone* out);
  KstStatus (*ipAddresses)(std::vector<std::wstring>* out);   // preferred first
  KstStatus (*macAddresses)(std::vector<std::wstring>* out);  // "00-1A-2B-3C-4D-5E"
  KstStatus (*space)(const std::string& path, PFileSpace* out);
  bool (*dialUpLogon)();
  bool (*isNT)();
  int64_t (*now)();  // seconds since 1970-01-01 00:00 UTC
};

// The real machine (platform/machine.h, platform/net.h, platform/family.h, the clock).
const QrvmFactsSource& qrvmcomn_SystemFactsSource();
// Replaces the source (null: the real machine again) and clears the caches. The source must
// outlive its use; set it while no getter runs (tests do so in their set-up).
void qrvmcomn_SetFactsSource(const QrvmFactsSource* source);

// ---- Getters ---------------------------------------------------------------------------------

// The platform name of the agent's platform text ("Linux", as in "Linux:6:1:0"; "Windows").
int32_t qrvmcomn_get_platform(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_computer_name(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_user_name(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_domain_name(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_workgroup_name(wchar_t* buffer, uint32_t size);
// The processor's model text.
int32_t qrvmcomn_get_processor(wchar_t* buffer, uint32_t size);
// Logical processors; not available (0) when unknown.
int32_t qrvmcomn_get_num_processors(uint32_t* count);
// "2400 MHz"; not available when the speed is unknown.
int32_t qrvmcomn_get_processor_speed(wchar_t* buffer, uint32_t size);
// "GenuineIntel Family 6 Model 79 Stepping 1".
int32_t qrvmcomn_get_cpu_id(wchar_t* buffer, uint32_t size);
// The operating system's name ("Debian GNU/Linux").
int32_t qrvmcomn_get_os_type(wchar_t* buffer, uint32_t size);
// Its full name with version ("Debian GNU/Linux 12 (bookworm)"): the pretty name, else the
// name and the version id.
int32_t qrvmcomn_get_os_type_2(wchar_t* buffer, uint32_t size);
// The platform code: "Linux " and the kernel release ("Linux 6.1.0-18-amd64"; on Windows
// "Windows 10.0.19045").
int32_t qrvmcomn_get_platform_2(wchar_t* buffer, uint32_t size);
// The version text "major.minor" of the kernel ("6.1"), its build (patch) number and the
// service-pack text (always "" here). build, csd, major and minor may be null; a csd room too
// small fails the call like the version's.
int32_t qrvmcomn_get_os_version(wchar_t* version, uint32_t versionSize, uint32_t* build,
                                wchar_t* csd, uint32_t csdSize, uint32_t* major = nullptr,
                                uint32_t* minor = nullptr);
// The processor architecture this library was built for ("x86_64"), the role of the OEM id.
int32_t qrvmcomn_get_os_oemid(wchar_t* buffer, uint32_t size);
// Physical and free (available) memory in whole megabytes: "15934 MB".
int32_t qrvmcomn_get_total_memory(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_free_memory(wchar_t* buffer, uint32_t size);
// The preferred IPv4 address (of an interface other than loopback when there is one).
int32_t qrvmcomn_get_ip_addr(wchar_t* buffer, uint32_t size);
// The fully qualified host name: computer name "." domain, or the computer name alone.
int32_t qrvmcomn_get_ip_hostname(wchar_t* buffer, uint32_t size);
// There is no IPX here: always not available.
int32_t qrvmcomn_get_ipx_addr(wchar_t* buffer, uint32_t size);
// The first adapter address, "00-1A-2B-3C-4D-5E".
int32_t qrvmcomn_get_net_addr(wchar_t* buffer, uint32_t size);
// Every adapter address, separated by ";" ("00-1A-..;00-1B-.."). When the room cannot hold
// them all, the whole addresses that fit are given in order (KST_OK): the identity check
// compares addresses one by one, so a cut list still matches. KST_E_MORE_DATA only when not
// even the first fits.
int32_t qrvmcomn_get_net_addr_list(wchar_t* buffer, uint32_t size);
// The current local time, "YYYY-MM-DD hh:mm:ss".
int32_t qrvmcomn_get_system_time(wchar_t* buffer, uint32_t size);
// The zone, its abbreviations and its standard offset: "Europe/Berlin (CET/CEST, UTC+01:00)";
// parts the machine does not give are left out ("UTC+00:00" at the least).
int32_t qrvmcomn_get_time_zone_info(wchar_t* buffer, uint32_t size);
// "/opt" and "/usr/local".
int32_t qrvmcomn_get_program_files_dir(wchar_t* buffer, uint32_t size);
int32_t qrvmcomn_get_program_files_common_dir(wchar_t* buffer, uint32_t size);
// Free bytes that this process may use on the file system holding `path`; total bytes of it
// when `totalBytes` is not null. The failure of the space query (KST_E_NOT_FOUND for a
// missing path); both outputs 0 on failure.
int32_t qrvmcomn_get_disk_free_spaceW(const wchar_t* path, uint64_t* freeBytes,
                                      uint64_t* totalBytes = nullptr);
// 1 when a dial-up network logon exists (a "ppp*" or "wwan*" interface is up), else 0.
int32_t qrvmcomn_is_dialup_network_logon();
// 1 for the NT family (platform/family.h), else 0.
int32_t qrvmcomn_IsWinNT();

// ---- Threads and resources -------------------------------------------------------------------

// Attaches the calling thread to the library (the agent's worker threads do so first and
// detach last). Attaching twice counts once; detaching a thread that is not attached is
// harmless. Both give KST_OK.
int32_t qvSO_ThreadAttach();
int32_t qvSO_ThreadDetach();
// How many threads are attached now.
uint32_t qvSO_AttachedThreadCount();

// Releases the library's network resources: on this system only the facts the getters keep
// (processor and operating system, read once per process) are dropped, to be read again.
// Always KST_OK; callers do not look at it.
int32_t qrvmcomn_UnInitNetAPI();
