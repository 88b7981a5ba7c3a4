// One property collection: the order of its steps, the version stamps, the deletion markers
// (every section of the full file is marked in the new incremental file; each writer removes
// the marker of the section it reports; sections still marked at the end leave the full file).
#include <chrono>
#include <cwchar>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/policy/policy_version.h"
#include "service/props/props.h"
#include "service/props/props_ini.h"

namespace {

constexpr uint32_t kRoom = 260;
constexpr const wchar_t* kVersionSection = L"PropsVersion";

std::string utf8(const std::wstring& w) { return text_WideToUtf8(w); }

// Parses "YYYYMMDDhhmmss" into seconds since 1970 (UTC); false when it is not such a stamp.
bool parse_stamp(const std::wstring& s, std::chrono::sys_seconds* out) {
  if (s.size() != 14) return false;
  for (wchar_t c : s)
    if (c < L'0' || c > L'9') return false;
  auto num = [&](size_t at, size_t n) { return std::stoi(s.substr(at, n)); };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))},
                     day{static_cast<unsigned>(num(6, 2))}};
  if (!ymd.ok()) return false;
  *out = sys_days{ymd} + hours{num(8, 2)} + minutes{num(10, 2)} + seconds{num(12, 2)};
  return true;
}

std::wstring format_stamp(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%04d%02u%02u%02ld%02ld%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// The new version: the GMT stamp of now (the one clock, pclock_Now), made later than the previous version when two
// collections fall into the same second (or the clock went back). Equal versions would let a
// server that holds the older one accept an incremental report that lacks changes.
std::wstring next_version(const std::wstring& prev) {
  wchar_t stamp[QRVMCOMN_TIMESTAMP_CHARS + 1] = {};
  kst_ignore(qrvmcomn_CreateGmtTimeStampW(stamp, QRVMCOMN_TIMESTAMP_CHARS + 1),
             "an empty stamp does not parse: the previous version plus a second follows");
  const std::wstring now = stamp;
  std::chrono::sys_seconds tPrev, tNow;
  if (parse_stamp(prev, &tPrev) && (!parse_stamp(now, &tNow) || tNow <= tPrev))
    return format_stamp(tPrev + std::chrono::seconds(1));
  return now;
}

// A collection always ends with 0: a part that fails keeps its old value until the next one.
constexpr const char* kBestEffort = "a collection is best effort";

void report_version(const std::wstring& inc, const std::wstring& full, const wchar_t* section,
                    const std::wstring& value) {
  propsini_Write(inc, section, L"Version", value);
  propsini_Write(full, section, L"Version", value);
}

}  // namespace

std::wstring props_IncPath(const PropsContext& ctx) {
  return storeini_Join(ctx.szInstallDir, PROPS_INC_FILE);
}
std::wstring props_FullPath(const PropsContext& ctx) {
  return storeini_Join(ctx.szInstallDir, PROPS_FULL_FILE);
}

void props_MarkSections(const PropsContext& ctx) {
  const std::wstring inc = props_IncPath(ctx);
  for (const std::wstring& section : propsini_SectionNames(props_FullPath(ctx)))
    propsini_Write(inc, section, PROPS_DELETE_KEY, L"1");
}

void props_WriteVersions(const PropsContext& ctx) {
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  std::wstring prev;
  kst_ignore(storeini_Read(full, kVersionSection, L"Version", kRoom, L"", &prev), "no version: none before");
  const std::wstring version = next_version(prev);
  for (const std::wstring* file : {&inc, &full}) {
    propsini_Write(*file, kVersionSection, L"PrevVersion", prev);
    propsini_Write(*file, kVersionSection, L"Version", version);
  }
  propsini_Write(full, kVersionSection, L"FullProps", L"1");
  propsini_RemoveMarker(inc, kVersionSection);
}

void props_ReportFileVersions(const PropsContext& ctx) {
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  static const struct { const wchar_t* section; const wchar_t* file; const wchar_t* source; } kFiles[] = {
      {L"SiteinfoVersion", L"SiteInfo.ini", L"SiteInfo"},
      {L"EventFilterVersion", L"EvtFiltr.ini", L"EventFilter"},
  };
  for (const auto& f : kFiles) {
    propsini_RemoveMarker(inc, f.section);
    std::wstring version;
    // A missing file reports "0", the same "no version" the policy and task reports give.
    kst_ignore(storeini_Read(storeini_Join(ctx.szInstallDir, f.file), f.source, L"Version", kRoom, L"0",
                             &version),
               "the default is the report");
    report_version(inc, full, f.section, version);
  }
}

void props_DropMarkedSections(const PropsContext& ctx) {
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  for (const std::wstring& section : propsini_SectionNames(inc)) {
    std::wstring mark;
    kst_ignore(storeini_Read(inc, section.c_str(), PROPS_DELETE_KEY, 3, L"0", &mark), "no mark: kept");
    if (text_ToInt(mark) != 0) qrvmcomn_DeleteProfileSection(section.c_str(), full.c_str());
  }
}

KstStatus props_Collect(const PropsContext& ctx) {
  if (ctx.pfnLogInfo) ctx.pfnLogInfo(PROPS_MSG_COLLECTING);
  std::lock_guard<std::recursive_mutex> lock(*ctx.pLock);
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  if (!pfile_Exists(utf8(full))) kst_ignore(pfile_Copy(utf8(inc), utf8(full), true), kBestEffort);
  kst_ignore(pfile_Delete(utf8(inc)), kBestEffort);

  // One replace per file for the whole collection, and no other process sees a half-filled
  // one. The batches hold the agent directory's lock until their end.
  ProfileBatch fullBatch(full.c_str()), incBatch(inc.c_str());
  props_MarkSections(ctx);
  props_WriteVersions(ctx);
  props_ReportFileVersions(ctx);
  kst_ignore(policy_ReportVersion(full, inc, storeini_Join(ctx.szAgentDBDir, L"Policy")), kBestEffort);
  props_ReportTaskVersion(ctx);
  kst_ignore(props_CollectSystemInfo(full, inc, ctx.szPlatform, ctx.system), kBestEffort);
  props_CollectPlugins(ctx);
  props_DropMarkedSections(ctx);
  // The full file first: a failed end leaves the old full file, and the new incremental file
  // then still describes the change from that file's version (its PrevVersion).
  fullBatch.End();
  incBatch.End();
  qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, inc.c_str());
  return KST_OK;
}
