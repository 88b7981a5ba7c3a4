// "TaskVersion": the task version the agent holds, reported only when every task part that
// the task path names is stored at that version or below.
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/file.h"
#include "service/props/props.h"
#include "service/props/props_ini.h"

namespace {

constexpr const wchar_t* kSection = L"TaskVersion";
// The task store keeps "Path" up to this size; reading less would cut the last entries and
// report "0" for a task set that is complete.
constexpr uint32_t kPathRoom = 15360;
constexpr uint32_t kRoom = 260;

std::vector<std::wstring> split(const std::wstring& s, const wchar_t* separators) {
  std::vector<std::wstring> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find_first_of(separators, at);
    if (end == std::wstring::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct StoredPart {
  std::wstring szTaskID;
  int32_t nVersion;
};

std::vector<StoredPart> stored_parts(const std::wstring& taskDir) {
  std::vector<StoredPart> parts;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(text_WideToUtf8(propsini_Join(taskDir, L"*.ini")), &raw, &fd)))
    return parts;
  PFileFindPtr find(raw);
  do {
    if (fd.nAttributes & PFILE_ATTR_DIRECTORY) continue;
    std::wstring name = text_Utf8ToWide(fd.szName);
    if (text_EqualNoCase(name, L"TPath.ini")) continue;
    std::wstring file = propsini_Join(taskDir, name), id, version;
    propsini_Read(file, L"Task", L"TaskID", kRoom, L"", &id);
    propsini_Read(file, L"Task", L"Version", kRoom, L"", &version);
    parts.push_back({id, text_ToInt(version)});
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  return parts;
}

// The version to report, or false when nothing is to be reported.
bool task_version(const std::wstring& taskDir, std::wstring* out) {
  const std::wstring tpath = propsini_Join(taskDir, L"TPath.ini");
  std::wstring path, version;
  if (kst_failed(propsini_Read(tpath, L"Task", L"Path", kPathRoom, L"", &path))) {
    *out = L"0";
    return true;
  }
  if (kst_failed(propsini_Read(tpath, L"Task", L"TaskVersion", kRoom, L"", &version))) return false;
  const int32_t nHeld = text_ToInt(version);
  const std::vector<StoredPart> parts = stored_parts(taskDir);
  for (const std::wstring& entry : split(path, L",;\r\n")) {
    size_t colon = entry.rfind(L':');
    if (colon == std::wstring::npos) {
      *out = L"0";
      return true;
    }
    const std::wstring id = entry.substr(0, colon);
    bool satisfied = false;
    for (const StoredPart& p : parts)
      if (text_EqualNoCase(p.szTaskID, id) && p.nVersion <= nHeld) satisfied = true;
    if (!satisfied) {
      *out = L"0";
      return true;
    }
  }
  *out = version;
  return true;
}

}  // namespace

void props_ReportTaskVersion(const PropsContext& ctx) {
  const std::wstring inc = props_IncPath(ctx), full = props_FullPath(ctx);
  propsini_RemoveMarker(inc, kSection);
  std::wstring version;
  if (!task_version(propsini_Join(ctx.szAgentDBDir, L"Task"), &version)) return;
  propsini_Write(inc, kSection, L"Version", version);
  propsini_Write(full, kSection, L"Version", version);
}
