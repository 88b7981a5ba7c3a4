// Arbitrary bytes as a task file: its schedule is loaded and its next run times computed as
// the scheduler does, through the offline preview (a copy of the file, the clock at a time the
// input picks, local time in a zone with clock changes). Nothing may crash, hang or leak, and
// the run times must not go back.
//
// The first four bytes pick the clock (seconds after 2023-11-14), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "libs/comn/profile.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "service/tasks/task_preview.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Dir() {
  static const fs::path dir = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("kst-fuzz-task-" + std::to_string(rd()));
    fs::create_directories(d / "run");
    // Everything the schedules touch stays in this folder.
    setenv("TMPDIR", d.c_str(), 1);
    setenv("KST_RUNTIME_DIR", (d / "run").c_str(), 1);
    reg_SetStorePath((d / "registry.db").string());
    pclock_SetTimeZoneForTest("Europe/Berlin");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const fs::path& dir = Dir();
  uint32_t offset;
  std::memcpy(&offset, data, sizeof offset);
  const int64_t now = 1700000000 + static_cast<int64_t>(offset);
  const fs::path file = dir / "task.ini";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 4), static_cast<std::streamsize>(size - 4));

  TaskPreview preview;
  kst_ignore(task_PreviewRuns(file.wstring(), now, 6, &preview), "a refused schedule is an answer too");
  for (size_t i = 1; i < preview.runs.size(); ++i)
    if (preview.runs[i] < preview.runs[i - 1]) std::abort();
  // Parsed files are cached between calls; dropped here, so that an input that frees what it
  // allocated needs no leak scan (which would cost most of the run).
  qrvmcomn_ProfileCacheClear();
  return 0;
}
