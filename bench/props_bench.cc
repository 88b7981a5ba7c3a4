// Property collection speed. BM_CollectThisMachine: one collection of this machine's facts
// (no products). BM_CollectFirst / BM_CollectUnchanged: products with 100 keys each written
// the way the set-property callback writes them (read the full file's value, write both files
// when it changed), the first collection into an empty agent directory and a second one in
// which nothing changed; the argument is the number of product keys (1,000 to 10,000).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "libs/comn/profile.h"
#include "service/props/props.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKeysPerProduct = 100;

struct Agent {
  fs::path root;
  std::recursive_mutex lock;
  PropsContext ctx;
  int nProducts = 0;

  explicit Agent(int products) : nProducts(products) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kst-props-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "AgentDB" / "Policy");
    fs::create_directories(root / "AgentDB" / "Task");
    ctx.szInstallDir = root.wstring();
    ctx.szAgentDBDir = (root / "AgentDB").wstring();
    ctx.szPlatform = L"Linux:6:1:0";
    ctx.szAgentSoftwareID = L"KSTAGENT1000";
    ctx.pLock = &lock;
    ctx.system = props_MachineSystemSource();
    ctx.walkPlugins = [this](const std::function<void(const PropsPluginView&, int32_t)>& visit) {
      for (int p = 0; p < nProducts; ++p) {
        PropsPluginView view{L"PRODUCT" + std::to_wstring(p), L"", L"0409"};
        for (int k = 0; k < kKeysPerProduct; ++k)
          props_SetProductProperty(ctx, view.szSoftwareID, L"Settings", L"Key" + std::to_wstring(k),
                                   L"value " + std::to_wstring(k) + L" of product " + std::to_wstring(p));
        visit(view, 1);
      }
    };
  }
  ~Agent() {
    qrvmcomn_ProfileCacheClear();
    fs::remove_all(root);
  }
};

void BM_CollectThisMachine(benchmark::State& state) {
  Agent agent(0);
  if (kst_failed(props_Collect(agent.ctx))) return state.SkipWithError("collection failed");
  for (auto _ : state)
    if (kst_failed(props_Collect(agent.ctx))) return state.SkipWithError("collection failed");
}
BENCHMARK(BM_CollectThisMachine)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CollectFirst(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0)) / kKeysPerProduct;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Agent agent(products);
      state.ResumeTiming();
      if (kst_failed(props_Collect(agent.ctx))) return state.SkipWithError("collection failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CollectFirst)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000);

void BM_CollectUnchanged(benchmark::State& state) {
  Agent agent(static_cast<int>(state.range(0)) / kKeysPerProduct);
  if (kst_failed(props_Collect(agent.ctx))) return state.SkipWithError("collection failed");
  for (auto _ : state)
    if (kst_failed(props_Collect(agent.ctx))) return state.SkipWithError("collection failed");
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CollectUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
