// Arbitrary bytes as an event file of AgentDB/Event, a folder every account may write: read
// as the collection reads it, its "EventSent" mark checked, set, written back, read again and
// cleared, as the collection and the start-up recovery do. Nothing may crash, hang or leak; a
// mark set must read back as set and a cleared one as clear, also from the file written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "service/events/evt_file.h"

namespace fs = std::filesystem;

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("kst-fuzz-event-" + std::to_string(rd()));
    fs::create_directories(d);
    return (d / "qrv1234.tef").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  EvtFile f;
  evt_ReadFile(path, &f);
  if (f.state != EvtFileState::kRead) return 0;
  if (evt_GetGeneralInt(f, L"DeleteFailed") != evt_GetGeneralInt(f, L"DeleteFailed")) std::abort();
  if (kst_failed(evt_SetGeneral(&f, L"EventSent", L"1")) || evt_GetGeneralInt(f, L"EventSent") != 1) std::abort();
  if (kst_failed(evt_WriteBack(&f))) std::abort();

  EvtFile again;
  evt_ReadFile(path, &again);
  if (again.state == EvtFileState::kRead) {
    if (evt_GetGeneralInt(again, L"EventSent") != 1) std::abort();
  } else if (again.state != EvtFileState::kTooLarge) {
    std::abort();  // the file written back is the agent's own: only its size may refuse it
  }
  if (kst_failed(evt_SetGeneral(&f, L"EventSent", nullptr)) || evt_GetGeneralInt(f, L"EventSent") != 0) std::abort();
  return 0;
}
