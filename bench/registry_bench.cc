// kstreg export of one key holding N values (500 to 4,000) and of a key with N subkeys of one
// value each: the time should grow with N, not with N squared.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "tools/kstreg/kstreg_cli.h"

namespace fs = std::filesystem;

namespace {

// Points the process-wide registry store at a file in a temp folder for its lifetime, so it must
// be built before the first key is created.
struct TempStore {
  fs::path dir;
  explicit TempStore(const std::string& tag) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kst-registry-bench-" + tag + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    reg_SetStorePath((dir / "registry.db").string());
  }
  ~TempStore() {
    // Moves the store off registry.db before the folder goes.
    reg_SetStorePath((dir / "gone.db").string());
    fs::remove_all(dir);
  }
};

// Runs the export in this process. Fresh output streams each time keep one iteration's text out of
// the next; a non-zero exit code marks the run as failed with the tool's own error text.
void Export(benchmark::State& state, const char* key) {
  std::istringstream in;
  for (auto _ : state) {
    std::ostringstream out, err;
    if (kstreg_Run({"export", key}, in, out, err) != 0) state.SkipWithError(err.str().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
  // Hands N to the Complexity() fit of the registrations below.
  state.SetComplexityN(state.range(0));
}

void BM_ExportValues(benchmark::State& state) {
  TempStore store("values");
  RegKey k;
  kst_ignore(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Bench", &k), "bench set-up");
  for (int64_t i = 0; i < state.range(0); ++i)
    kst_ignore(reg_SetString(&k, L"Value" + std::to_wstring(i), L"some text of a usual length " + std::to_wstring(i)), "bench set-up");
  Export(state, "SOFTWARE\\Bench");
}
// From 500 to 4,000 N grows 8 times: linear cost grows about 8 times, quadratic about 64.
BENCHMARK(BM_ExportValues)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ExportSubkeys(benchmark::State& state) {
  TempStore store("keys");
  for (int64_t i = 0; i < state.range(0); ++i) {
    RegKey k;
    kst_ignore(reg_CreateKey(REG_HKLM, L"SOFTWARE\\Bench\\Key" + std::to_wstring(i), &k), "bench set-up");
    kst_ignore(reg_SetDword(&k, L"N", uint32_t(i)), "bench set-up");
  }
  Export(state, "SOFTWARE\\Bench");
}
BENCHMARK(BM_ExportSubkeys)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
