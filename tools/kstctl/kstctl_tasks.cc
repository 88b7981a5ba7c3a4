/*
 * Shows scheduled tasks in two independent ways. kstctl_Tasks splits the tab-separated file that
 * the agent publishes into rows of fields and prints them as text or JSON. kstctl_NextRun never
 * looks at that file: it has task_PreviewRuns compute run times from one task file and prints
 * them. Both turn epoch seconds into local time through LocalText.
 */
#include "tools/kstctl/kstctl_tasks.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/runtime_dir.h"
#include "service/tasks/task_preview.h"
#include "service/tasks/task_schedule.h"
#include "tools/kstctl/kstctl_json.h"

namespace {

// Zero, negative and unconvertible times all come out as "-", so callers needn't test first.
std::string LocalText(int64_t t) {
  std::tm tm{};
  if (t <= 0 || !pclock_ToLocal(t, &tm)) return "-";
  char buf[64];  // room for any int the fields may hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}


}  // namespace

int kstctl_Tasks(bool bJson, std::ostream& out, std::ostream& err) {
  std::string dir, text;
  if (prt_FindRuntimeDir(&dir) != KST_OK || pfile_ReadAll(dir + "/kstsvc.tasks", &text) != KST_OK) {
    err << "kstctl: the agent has not published its tasks\n";
    return 2;
  }
  // One task a line: ID, name, product, kind, enabled, pending, last run, next run (epoch;
  // 0 none, -1 no further run).
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its newline; it then ends with the text.
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    // The test is <= so that an empty field at the end of a line is kept: "a" and a tab give two
    // fields. After the last field a is end + 1, which ends the loop.
    for (size_t a = pos; a <= end;) {
      // With no further tab find gives npos, the largest value, and a tab of a later line lies
      // beyond end; min cuts both back to this line.
      size_t b = std::min(text.find('\t', a), end);
      f.push_back(text.substr(a, b - a));
      a = b + 1;
    }
    pos = end + 1;
    // Shorter lines are skipped without a message, because r[0] to r[7] are read below unchecked.
    // Extra fields do no harm.
    if (f.size() >= 8) rows.push_back(std::move(f));
  }
  auto when = [](const std::string& v) {
    const long long t = std::atoll(v.c_str());
    return t == -1 ? std::string("never") : t <= 0 ? std::string("-") : LocalText(t);
  };
  if (bJson) {
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // JSON gives null for both 0 and -1, so "none" and "no further run" differ only in the text
      // form.
      const long long last = std::atoll(r[6].c_str()), next = std::atoll(r[7].c_str());
      out << (i ? ",\n " : "\n ") << "{\"taskId\": " << kstctl_JsonText(r[0]) << ", \"name\": " << kstctl_JsonText(r[1])
          << ", \"softwareId\": " << kstctl_JsonText(r[2]) << ", \"kind\": " << kstctl_JsonText(r[3]) << ", \"enabled\": "
          << (r[4] == "1" ? "true" : "false") << ", \"pending\": " << (r[5] == "1" ? "true" : "false")
          << ", \"lastRun\": " << (last > 0 ? std::to_string(last) : "null")
          << ", \"nextRun\": " << (next > 0 ? std::to_string(next) : "null") << "}";
    }
    out << (rows.empty() ? "]\n" : "\n]\n");
    return 0;
  }
  if (rows.empty()) out << "No tasks.\n";
  for (const auto& r : rows) {
    // Pending hides the enabled flag: a disabled task that is pending prints "pending".
    out << r[0] << "  " << r[1] << "  " << r[2] << "  " << r[3] << "  "
        << (r[5] == "1" ? "pending" : r[4] == "1" ? "enabled" : "disabled") << "  last " << when(r[6])
        << "  next " << when(r[7]) << "\n";
  }
  return 0;
}

int kstctl_NextRun(const std::string& file, int64_t now, int32_t count, std::ostream& out, std::ostream& err) {
  reg_SetReadOnly(true);  // an offline look: the registry is never written
  TaskPreview p;
  const KstStatus st = task_PreviewRuns(text_Utf8ToWide(file), now, count, &p);
  reg_SetReadOnly(false);
  if (kst_failed(st)) {
    err << "kstctl: " << file << ": " << text_WideToUtf8(p.szWhy) << "\n";
    return 1;
  }
  // A schedule tied to an event has no times to list, so its type and event text are the whole
  // answer.
  if (!p.szEvent.empty()) {
    out << task_TypeName(p.nType) << ": " << text_WideToUtf8(p.szEvent) << "\n";
    return 0;
  }
  for (int64_t t : p.runs) out << LocalText(t) << "  " << t << "\n";
  if (p.bFinished) out << (p.runs.empty() ? "no further run\n" : "no run after these\n");
  return 0;
}
