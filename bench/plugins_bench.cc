// Cost of plugin calls. BM_PropertiesCall: one properties call through the wide sample plugin
// (load, installed check, the call with its four property writes, unload, on the call's own
// thread). BM_CollectHundredPlugins: a whole property collection (machine facts included) with
// 100 registered products, each its own copy of the wide sample, writing into the real
// property files; the first collection fills the files, the measured ones find them unchanged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "service/plugins/plugin_call.h"
#include "service/plugins/plugin_collect.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_list.h"
#include "service/props/props.h"

namespace fs = std::filesystem;

namespace {

struct Agent {
  fs::path root;
  std::recursive_mutex lock;
  PropsContext props;

  explicit Agent(int nProducts) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kst-plugins-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "AgentDB" / "Policy");
    fs::create_directories(root / "AgentDB" / "Task");
    fs::create_directories(root / "lib");
    reg_SetStorePath((root / "registry.db").string());
    const std::string sample = std::string(KST_BENCH_PLUGIN_DIR) + "/kstsmplw.so";
    for (int i = 0; i < nProducts; ++i) {
      wchar_t id[16];
      std::swprintf(id, 16, L"KSTBENCH%04d", i);
      const fs::path lib = root / "lib" / ("p" + std::to_string(i) + ".so");
      fs::copy_file(sample, lib);
      RegKey key;
      if (kst_failed(reg_CreateKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key)) ||
          kst_failed(reg_SetString(&key, L"Software ID", id)) ||
          kst_failed(reg_SetString(&key, L"Plugin Path", text_Utf8ToWide(lib.string()))) ||
          kst_failed(reg_SetString(&key, L"Uninstall Command", L"/bin/true")))
        std::abort();  // a bench without its products would measure nothing

    }
    props.szInstallDir = root.wstring();
    props.szAgentDBDir = (root / "AgentDB").wstring();
    props.szPlatform = L"Linux:6:1:0";
    props.szAgentSoftwareID = L"KSTAGENT1000";
    props.pLock = &lock;
    props.system = props_MachineSystemSource();
    props.walkPlugins = [](const std::function<void(const PropsPluginView&, int32_t)>& visit) {
      plugin_CollectProperties([&](const PluginRecord& r, int32_t result) {
        visit(PropsPluginView{r.szSoftwareID, r.szPluginPath, r.szLanguageCode}, result);
      });
    };
    PluginContext c;
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    c.pfnSetProperty = [this](const std::wstring& id, const std::wstring& s, const std::wstring& k,
                              const std::wstring& v) { return props_SetProductProperty(props, id, s, k, v); };
    plugin_SetContext(std::move(c));
    if (kst_failed(plugin_CreateList())) std::abort();
  }
  ~Agent() {
    plugin_FreeList();
    plugin_SetContext(PluginContext());
    reg_SetStorePath("");
    qrvmcomn_ProfileCacheClear();
    fs::remove_all(root);
  }
};

void BM_PropertiesCall(benchmark::State& state) {
  Agent agent(1);
  std::lock_guard<std::recursive_mutex> l(agent.lock);
  for (auto _ : state)
    plugin_WithRecord(L"KSTBENCH0000", [](PluginRecord* rec) { benchmark::DoNotOptimize(plugin_CallGetProperties(rec)); });
}
BENCHMARK(BM_PropertiesCall)->Unit(benchmark::kMicrosecond);

void BM_CollectHundredPlugins(benchmark::State& state) {
  Agent agent(100);
  if (kst_failed(props_Collect(agent.props))) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(props_Collect(agent.props));
}
BENCHMARK(BM_CollectHundredPlugins)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
