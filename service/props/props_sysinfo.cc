// Section "SystemInfo": the key walk in its fixed order, with the compare-then-write rule of
// the property files, and the tables that turn codes into texts.
#include "service/props/props_sysinfo.h"

#include <cwchar>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "libs/uaconv/uaconv.h"
#include "service/props/props.h"
#include "service/props/props_ini.h"

namespace {

// Collects the machine's facts and writes them as keys of one section. Each fact goes from its
// getter through a fall-back and a length cut to a SectionWriter, which compares it with the full
// file and writes changes to both files. The writer's stop flag is shared by the whole walk, so
// the order of the calls decides which keys survive a failed write. Drive figures are summed on
// the way and written last.
constexpr uint32_t kRoom = 260;  // the getters' room and the old values' read room

// Writes keys of one section into the incremental file and then the full file. A failed write
// stops the walk (every later key is skipped) unless the key is one whose failures are ignored.
class SectionWriter {
 public:
  SectionWriter(const std::wstring& full, const std::wstring& inc) : full_(full), inc_(inc) {}

  bool stopped() const { return stopped_; }

  // bAlways skips the comparison, so the key gets into the incremental file even with an unchanged
  // value. bIgnoreFailure lets the walk go on after a failed write, but a walk that has already
  // stopped ignores both flags.
  void Text(const wchar_t* key, const std::wstring& value, bool bAlways = false,
            bool bIgnoreFailure = false) {
    if (stopped_) return;
    if (!bAlways) {
      std::wstring old;
      kst_ignore(storeini_Read(full_, PROPS_SYSINFO_SECTION, key, kRoom, L"", &old), "no old value: written anew");
      // The comparison ignores case: a value that changes from HOST1 to host1 is not written.
      if (text_EqualNoCase(old, value)) return;
    }
    // The full file is the record that the next collection compares with, so it is written second.
    // If the incremental write fails, the full file keeps the old value and the difference is
    // found again next time.
    bool ok = propsini_Write(inc_, PROPS_SYSINFO_SECTION, key, value) &&
              propsini_Write(full_, PROPS_SYSINFO_SECTION, key, value);
    if (!ok && !bIgnoreFailure) stopped_ = true;
  }

  void Number(const wchar_t* key, int32_t value) {
    if (stopped_) return;
    if (qrvmcomn_GetProfileInt(PROPS_SYSINFO_SECTION, key, 0, full_.c_str()) == value) return;
    bool ok = kst_succeeded(qrvmcomn_WriteProfileInt(PROPS_SYSINFO_SECTION, key, value, inc_.c_str())) &&
              kst_succeeded(qrvmcomn_WriteProfileInt(PROPS_SYSINFO_SECTION, key, value, full_.c_str()));
    if (!ok) stopped_ = true;
  }

 private:
  // Both paths are held by reference, so the caller's strings must outlive the writer.
  const std::wstring& full_;
  const std::wstring& inc_;
  bool stopped_ = false;
};

// The room of 260 counts the closing null, which leaves 259 characters. Old values are read back
// with the same room; an uncut longer value would never equal its stored form and would be written
// at every collection.
std::wstring cut(std::wstring v) {
  if (v.size() > kRoom - 1) v.resize(kRoom - 1);
  return v;
}

// A getter's text, or "N/A" when it has none.
std::wstring fact(const PropsSystemSource::Text& getter) {
  // Calling an empty std::function would throw, so a getter that was not set is caught here.
  if (!getter) return PROPS_NA;
  std::wstring v;
  if (kst_failed(getter(&v)) || v.empty()) return PROPS_NA;
  return cut(std::move(v));
}

// The pipe's address wins. The machine's own address is used when the pipe getter is not set,
// fails, gives an empty text or gives one that converts to nothing.
std::wstring ip_address(const PropsSystemSource& src) {
  if (src.pipeLocalAddress) {
    std::string narrow;
    if (kst_succeeded(src.pipeLocalAddress(&narrow)) && !narrow.empty()) {
      std::wstring wide = StandardAtoU(narrow);
      if (!wide.empty()) {
        qrvmcomn_TracePrintfW(L"agent", L"Got IP Address from SPipe = %s", narrow.c_str());
        return cut(std::move(wide));
      }
    }
  }
  return fact(src.ipAddr);
}

std::wstring drive_key(wchar_t letter, const wchar_t* what) {
  wchar_t buf[32];
  // %lc expects a wint_t, hence the cast. C with TotalSpace gives DriveCTotalSpace, 16 characters
  // of the 32.
  std::swprintf(buf, 32, L"Drive%lc%ls", static_cast<wint_t>(letter), what);
  return buf;
}

}  // namespace

std::wstring props_PlatformText(const std::wstring& code) {
  static const struct { const wchar_t* code; const wchar_t* text; } kTable[] = {
      {L"WNTS", L"Server"},          {L"WNTW", L"Workstation"},
      {L"WIN95", L"Windows 95"},     {L"WIN98", L"Windows 98"},
      {L"WINME", L"Windows Millennium"}, {L"W2KW", L"Professional"},
      {L"W2KS", L"Server"},          {L"W2KAS", L"Advanced Server"},
      {L"W2KDC", L"Data Center"},
  };
  for (const auto& row : kTable)
    if (code == row.code) return row.text;
  return code;
}

std::wstring props_LanguageText(uint16_t nLangId) {
  static const struct { const wchar_t* code; const wchar_t* text; } kTable[] = {
      {L"0409", L"English"}, {L"0407", L"German"},  {L"040a", L"Spanish"},
      {L"040c", L"French"},  {L"0410", L"Italian"}, {L"0411", L"Japanese"},
  };
  wchar_t code[8];
  // Four lower-case hex digits with leading zeros: 0x040A gives 040a, which is Spanish in the
  // table, and 0x0413 has no row and is returned as 0413.
  std::swprintf(code, 8, L"%04x", static_cast<unsigned>(nLangId));
  for (const auto& row : kTable)
    if (text_EqualNoCase(code, row.code)) return row.text;
  return code;
}

std::wstring props_FormatMegabytes(uint64_t nBytes) {
  wchar_t buf[64];
  // The divisions are done on integers before the cast, so a part of a megabyte is dropped, not
  // rounded: 1073741823 bytes give 1023.00. The decimals are therefore always 00.
  std::swprintf(buf, 64, L"%.2f", static_cast<double>(nBytes / 1024 / 1024));
  return buf;
}

KstStatus props_CollectSystemInfo(const std::wstring& fullFile, const std::wstring& incFile,
                                  const std::wstring& platformId, const PropsSystemSource& src) {
  // Done before the first key, so the marker goes even when a failed write stops the walk.
  propsini_RemoveMarker(incFile, PROPS_SYSINFO_SECTION);
  SectionWriter w(fullFile, incFile);

  w.Text(L"PlatformID", platformId.empty() ? std::wstring(PROPS_NA) : cut(platformId));
  w.Text(L"ComputerName", fact(src.computerName));
  w.Text(L"UserName", fact(src.userName));
  {
    std::wstring domain;
    // A getter that fails leads to the workgroup name; one that succeeds with an empty text gives
    // N/A and the workgroup is not asked.
    bool got = src.domainName && kst_succeeded(src.domainName(&domain));
    w.Text(L"DomainName", got ? (domain.empty() ? std::wstring(PROPS_NA) : cut(domain))
                              : fact(src.workgroupName));
  }
  w.Text(L"CPUType", fact(src.processor));
  {
    int32_t n = 0;
    if (!src.numProcessors || kst_failed(src.numProcessors(&n))) n = 0;
    w.Number(L"NumOfCPU", n);
  }
  w.Text(L"CPUSpeed", fact(src.processorSpeed));
  w.Text(L"CPUSerialNumber", fact(src.cpuId));
  w.Text(L"OSType", fact(src.osType));
  // N/A has no row in the platform table and passes through unchanged.
  w.Text(L"OSPlatform", props_PlatformText(fact(src.platformCode)));
  {
    PropsOsVersion os;
    // Starts again from defaults, so that nothing a failing getter may have filled in is reported.
    if (!src.osVersion || kst_failed(src.osVersion(&os))) os = PropsOsVersion{};
    w.Text(L"OSVersion", os.szVersion.empty() ? std::wstring(PROPS_NA) : cut(os.szVersion));
    w.Number(L"OSBuildNum", os.nBuild);
    w.Text(L"OSCsdVersion", os.szCsd.empty() ? std::wstring(PROPS_NA) : cut(os.szCsd));
  }
  w.Text(L"OSOEMId", fact(src.osOemId));
  w.Text(L"TotalPhysicalMemory", fact(src.totalMemory));
  w.Text(L"FreeMemory", fact(src.freeMemory), /*bAlways=*/true);
  w.Text(L"IPAddress", ip_address(src));
  w.Text(L"IPHostName", fact(src.ipHostName));
  w.Text(L"IPXAddress", fact(src.ipxAddr));
  w.Text(L"NETAddress", fact(src.netAddr));
  w.Text(L"LastUpdate", fact(src.systemTime), /*bAlways=*/true);
  w.Text(L"TimeZone", fact(src.timeZone));
  {
    uint16_t lang = 0;
    bool got = src.userLangId && kst_succeeded(src.userLangId(&lang)) && lang != 0;
    w.Text(L"DefaultLangID", got ? props_LanguageText(lang) : std::wstring(PROPS_NA));
  }

  std::vector<PropsDrive> drives;
  // A list that came with a failure is dropped whole; the count and both sums then stay 0.
  if (src.fixedDrives && kst_failed(src.fixedDrives(&drives))) drives.clear();
  uint64_t nTotal = 0, nFree = 0;
  int32_t nCount = 0;
  for (const PropsDrive& d : drives) {
    if (d.cLetter < L'C' || d.cLetter > L'Z') continue;  // A and B are never measured
    ++nCount;
    // The sums are kept in bytes and cut only once: two drives of 1572864 bytes show 1.00 each but
    // 3.00 together.
    nTotal += d.nTotal;
    nFree += d.nFree;
    // A drive key that can't be written does not stop the walk, so the other drives and the totals
    // still follow.
    w.Text(drive_key(d.cLetter, L"TotalSpace").c_str(), props_FormatMegabytes(d.nTotal), false, true);
    w.Text(drive_key(d.cLetter, L"FreeSpace").c_str(), props_FormatMegabytes(d.nFree), false, true);
  }
  w.Number(L"NumOfHardDrives", nCount);
  w.Text(L"TotalDiskSpace", props_FormatMegabytes(nTotal));
  w.Text(L"FreeDiskSpace", props_FormatMegabytes(nFree), /*bAlways=*/true);
  return KST_OK;
}
