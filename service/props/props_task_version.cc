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

// The version to report, or false when nothing is to be reported.
bool task_version(const std::wstring& taskDir, std::wstring* out) {
  const std::wstring tpath = storeini_Join(taskDir, L"TPath.ini");
  std::wstring path, version;
  if (kst_failed(storeini_Read(tpath, L"Task", L"Path", kPathRoom, L"", &path))) {
    *out = L"0";
    return true;
  }
  if (kst_failed(storeini_Read(tpath, L"Task", L"TaskVersion", kRoom, L"", &version))) return false;
  const int32_t nHeld = text_ToInt(version);
  const std::vector<StorePartVersion> parts =
      storeini_PartVersions(taskDir, L"*.ini", L"Task", L"TaskID", L"TPath.ini");
  for (const std::wstring& entry : storeini_Split(path, L",;\r\n")) {
    size_t colon = entry.rfind(L':');
    if (colon == std::wstring::npos) {
      *out = L"0";
      return true;
    }
    if (!storeini_PartHeld(parts, entry.substr(0, colon), nHeld)) {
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
  if (!task_version(storeini_Join(ctx.szAgentDBDir, L"Task"), &version)) return;
  propsini_Write(inc, kSection, L"Version", version);
  propsini_Write(full, kSection, L"Version", version);
}
