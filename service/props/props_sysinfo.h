// The machine's own properties: section "SystemInfo" of both property files. This module owns
// which keys exist and their order, the texts made from codes (edition, language), the disk
// figures, and which keys are written at every collection. The facts come from a
// PropsSystemSource, the common library's getters in the service, fixed values in tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

constexpr const wchar_t* PROPS_SYSINFO_SECTION = L"SystemInfo";
constexpr const wchar_t* PROPS_NA = L"N/A";

struct PropsOsVersion {
  std::wstring szVersion;   // "OSVersion"
  int32_t nBuild = 0;       // "OSBuildNum"
  std::wstring szCsd;       // "OSCsdVersion"
};

struct PropsDrive {
  wchar_t cLetter = 0;      // 'C' .. 'Z'
  uint64_t nTotal = 0;      // bytes
  uint64_t nFree = 0;       // bytes
};

// One getter per fact. A getter that is empty, fails or gives an empty text leaves "N/A"
// (text keys) or 0 (number keys). Texts are cut to 259 characters, the getters' room.
struct PropsSystemSource {
  using Text = std::function<KstStatus(std::wstring*)>;
  Text computerName, userName, domainName, workgroupName;
  Text processor, processorSpeed, cpuId;
  std::function<KstStatus(int32_t*)> numProcessors;
  Text osType, platformCode;
  std::function<KstStatus(PropsOsVersion*)> osVersion;
  Text osOemId, totalMemory, freeMemory;
  std::function<KstStatus(std::string*)> pipeLocalAddress;  // 8-bit text, system code page
  Text ipAddr, ipHostName, ipxAddr, netAddr, systemTime, timeZone;
  std::function<KstStatus(uint16_t*)> userLangId;           // the user's default language
  std::function<KstStatus(std::vector<PropsDrive>*)> fixedDrives;  // in letter order
};

// The getters of this machine (the common library's qrvmcomn_get_* and the platform's
// language and drive facts). pipeLocalAddress stays empty: the service sets it to the pipe.
PropsSystemSource props_MachineSystemSource();

// Writes section "SystemInfo" of the incremental and the full file (paths) for one collection.
// Always 0; a failed write ends the section early (drive writes excepted).
KstStatus props_CollectSystemInfo(const std::wstring& fullFile, const std::wstring& incFile,
                                  const std::wstring& platformId, const PropsSystemSource& src);

// "OSPlatform" text of a platform code (exact comparison; an unknown code stays as it is).
std::wstring props_PlatformText(const std::wstring& code);
// "DefaultLangID" text: "%04x" of the identifier, named when the table knows it.
std::wstring props_LanguageText(uint16_t nLangId);
// Whole megabytes of a byte count, "%.2f": 10737418240 gives "10240.00".
std::wstring props_FormatMegabytes(uint64_t nBytes);
