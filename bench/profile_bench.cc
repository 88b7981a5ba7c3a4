// Profile engine speed: a key read from an unchanged 1 MB file (served from the parse cache),
// a key write into a 100 KB file (an atomic replace each; argument 1: flushed as with
// KST_PROFILE_SYNC=full), and a property collection writing new keys into two files one after
// the other, as the incremental and full property files are filled. The BM_Replace* cases show
// what the replace alone costs, flushed and not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/comn/profile.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kst-profile-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file of about `bytes` bytes: sections of 100 keys, values of property-like length.
std::string make_profile(size_t bytes, size_t* sections) {
  std::string out;
  size_t s = 0;
  while (out.size() < bytes) {
    out += "[Product" + std::to_string(s) + "\\General]\r\n";
    for (int k = 0; k < 100 && out.size() < bytes; ++k)
      out += "Property" + std::to_string(k) + "=value of property " + std::to_string(k) +
             " in section " + std::to_string(s) + "\r\n";
    ++s;
  }
  *sections = s;
  return out;
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

void BM_ReadUnchanged1MB(benchmark::State& state) {
  TempDir dir;
  size_t sections = 0;
  const fs::path p = dir.path / "FullProps.ini";
  write_file(p, make_profile(1 << 20, &sections));
  const std::wstring file = p.wstring();
  qrvmcomn_ProfileCacheClear();
  // Let the file age past the engine's "just changed" window, then make the first read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wchar_t buf[260];
  qrvmcomn_GetProfileStringW(L"Product0\\General", L"Property0", L"", buf, 260, file.c_str());
  uint64_t parsed = qrvmcomn_ProfileParseCount();
  size_t i = 0;
  for (auto _ : state) {
    std::wstring sec = L"Product" + std::to_wstring(i % sections) + L"\\General";
    std::wstring key = L"property" + std::to_wstring((i * 7) % 100);
    int32_t r = qrvmcomn_GetProfileStringW(sec.c_str(), key.c_str(), L"", buf, 260, file.c_str());
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.counters["reparsed"] = static_cast<double>(qrvmcomn_ProfileParseCount() - parsed);
}
BENCHMARK(BM_ReadUnchanged1MB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteKey100KB(benchmark::State& state) {
  TempDir dir;
  size_t sections = 0;
  const fs::path p = dir.path / "Props.ini";
  write_file(p, make_profile(100 << 10, &sections));
  const std::wstring file = p.wstring();
  if (state.range(0)) setenv("KST_PROFILE_SYNC", "full", 1);
  qrvmcomn_ProfileCacheClear();
  size_t i = 0;
  for (auto _ : state) {
    std::wstring sec = L"Product" + std::to_wstring(sections / 2) + L"\\General";
    std::wstring value = L"changed value " + std::to_wstring(i++);
    int32_t r = qrvmcomn_WriteProfileStringW(sec.c_str(), L"Property5", value.c_str(), file.c_str());
    if (r < 0) state.SkipWithError("write failed");
  }
  unsetenv("KST_PROFILE_SYNC");
}
BENCHMARK(BM_WriteKey100KB)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The durable replace alone (temporary file, fsync, rename, directory fsync) for 100 KB.
void BM_ReplaceAtomic100KB(benchmark::State& state) {
  TempDir dir;
  size_t sections = 0;
  const std::string data = make_profile(100 << 10, &sections);
  const std::string path = (dir.path / "raw.ini").string();
  for (auto _ : state)
    if (pfile_ReplaceAtomic(path, data) < 0) state.SkipWithError("replace failed");
}
BENCHMARK(BM_ReplaceAtomic100KB)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The replace that profile writes use by default: the same data in 2,000 parts, not flushed.
void BM_ReplaceParts100KB(benchmark::State& state) {
  TempDir dir;
  size_t sections = 0;
  const std::string data = make_profile(100 << 10, &sections);
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < data.size(); at += 50) parts.push_back(std::string_view(data).substr(at, 50));
  const std::string path = (dir.path / "raw.ini").string();
  for (auto _ : state)
    if (pfile_ReplaceAtomicParts(path, parts, 0, nullptr) < 0) state.SkipWithError("replace failed");
}
BENCHMARK(BM_ReplaceParts100KB)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// N new keys, each written into the incremental file and then the full file, 50 keys a section.
void BM_CollectNewKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  const std::wstring inc = (dir.path / "Props.ini").wstring();
  const std::wstring full = (dir.path / "FullProps.ini").wstring();
  qrvmcomn_ProfileCacheClear();
  for (auto _ : state) {  // one iteration (see below): the files start empty
    for (int k = 0; k < n; ++k) {
      std::wstring sec = L"Product" + std::to_wstring(k / 50) + L"\\General";
      std::wstring key = L"Property" + std::to_wstring(k % 50);
      std::wstring value = L"value " + std::to_wstring(k);
      if (qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), inc.c_str()) < 0 ||
          qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), full.c_str()) < 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  state.counters["keys"] = n;
  state.counters["file_KB"] = static_cast<double>(fs::file_size(dir.path / "FullProps.ini")) / 1024;
}
BENCHMARK(BM_CollectNewKeys)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectNewKeysBatched(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  const std::wstring inc = (dir.path / "Props.ini").wstring();
  const std::wstring full = (dir.path / "FullProps.ini").wstring();
  qrvmcomn_ProfileCacheClear();
  for (auto _ : state) {  // one iteration: the files start empty
    ProfileBatch incBatch(inc.c_str()), fullBatch(full.c_str());
    for (int k = 0; k < n; ++k) {
      std::wstring sec = L"Product" + std::to_wstring(k / 50) + L"\\General";
      std::wstring key = L"Property" + std::to_wstring(k % 50);
      std::wstring value = L"value " + std::to_wstring(k);
      if (qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), inc.c_str()) < 0 ||
          qrvmcomn_WriteProfileStringW(sec.c_str(), key.c_str(), value.c_str(), full.c_str()) < 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
    if (incBatch.End() < 0 || fullBatch.End() < 0) state.SkipWithError("batch end failed");
  }
  state.counters["keys"] = n;
  state.counters["file_KB"] = static_cast<double>(fs::file_size(dir.path / "FullProps.ini")) / 1024;
}
BENCHMARK(BM_CollectNewKeysBatched)->Arg(1000)->Arg(10000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
