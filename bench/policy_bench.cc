// Cost of the policy store and the enforcement cycle. BM_BuildMerged: the merged policy built
// from 200 stored parts of 50 sections x 20 keys each (every part overlaps the others' section
// names, so each merge rewrites keys that exist), renamed into place. BM_EnforceHundredPlugins:
// one enforcement walk over 100 registered products, each its own copy of the wide sample,
// every one with "EnforcePolicy=1" (load, installed check, the policy call with its callback
// reads, unload, on the call's own thread).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/registry.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_list.h"
#include "service/policy/policy_context.h"
#include "service/policy/policy_enforce.h"
#include "service/policy/policy_store.h"

namespace fs = std::filesystem;

namespace {

// Makes a folder of its own for each run, with two random numbers in the name, and the
// AgentDB/Policy path below it in one call. The caller deletes it.
fs::path TempRoot(const char* what) {
  std::random_device rd;
  fs::path root = fs::temp_directory_path() / (std::string(what) + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root / "AgentDB" / "Policy");
  return root;
}

// Installs a policy context whose callbacks build their paths from a captured copy of root. A
// given list is passed on by address, so the caller's handle must outlive the context; with
// nullptr the context keeps its default part list.
void WirePolicy(const fs::path& root, qvSLL2* list) {
  PolicyContext c;
  const std::wstring r = root.wstring();
  c.pfnAgentDBDir = [r] { return r + L"/AgentDB"; };
  c.pfnMergedPath = [r] { return r + L"/AgentDB/Policy/Policy.ini"; };
  c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
  if (list) c.ppPartList = list;
  policy_SetContext(std::move(c));
}

// Writes the parts and the PPath.ini that names them, loads the store once, and times only the
// merge.
void BM_BuildMerged(benchmark::State& state) {
  const fs::path root = TempRoot("kst-policy-bench-");
  qvSLL2 list = nullptr;
  if (kst_failed(qvSLL2_Create(&list))) std::abort();
  WirePolicy(root, &list);
  // 200 x 50 x 20 is 200,000 key lines read per merge, but every part uses the same section and
  // key names, so the result holds just 1,000 keys.
  constexpr int kParts = 200, kSections = 50, kKeys = 20;
  std::string path = "[Policy]\nPath=";
  for (int p = 0; p < kParts; ++p) {
    char name[32];
    // The file name counts in hex and the PolicyID in decimal: part 10 is plcy000a.ini with
    // PolicyID P10.
    std::snprintf(name, sizeof name, "plcy%04x.ini", p);
    std::ofstream f(root / "AgentDB" / "Policy" / name, std::ios::binary);
    f << "[Policy]\nPolicyID=P" << p << "\nVersion=1\n";
    for (int s = 0; s < kSections; ++s) {
      f << "[Product" << s << "\\Settings]\n";
      for (int k = 0; k < kKeys; ++k) f << "Key" << k << "=value of part " << p << " key " << k << "\n";
    }
    // Grows to "P0:1;P1:1;P2:1" and so on, an ID and a version for each part; the 1 matches the
    // Version=1 written into the part.
    path += (p ? ";P" : "P") + std::to_string(p) + ":1";
  }
  // The temporary stream closes at the end of this statement, so the file is complete before
  // policy_LoadStore runs.
  std::ofstream(root / "AgentDB" / "Policy" / "PPath.ini", std::ios::binary) << path << "\nPolicyVersion=1\n";
  if (kst_failed(policy_LoadStore())) std::abort();
  for (auto _ : state)
    if (kst_failed(policy_BuildMerged())) state.SkipWithError("the merged file was not built");
  state.counters["parts"] = kParts;
  state.counters["keys"] = double(kParts) * kSections * kKeys;
  // The store is emptied while the context still points at the list; the list is released once
  // nothing refers to it.
  policy_EmptyStore();
  policy_SetContext(PolicyContext());
  qvSLL2_Release(list);
  qrvmcomn_ProfileCacheClear();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BuildMerged)->Unit(benchmark::kMillisecond)->Iterations(5);

// Registers the products in a scratch registry and writes a ready Policy.ini by hand, with no
// merge involved, then times policy_Enforce and counts the products whose last result is 1.
void BM_EnforceHundredPlugins(benchmark::State& state) {
  const fs::path root = TempRoot("kst-enforce-bench-");
  fs::create_directories(root / "lib");
  // Must come before the first reg_CreateKey, so that the bench products land in the scratch
  // store.
  reg_SetStorePath((root / "registry.db").string());
  const std::wstring merged = (root / "AgentDB" / "Policy" / "Policy.ini").wstring();
  const std::string sample = std::string(KST_BENCH_PLUGIN_DIR) + "/kstsmplw.so";
  std::ofstream policy(root / "AgentDB" / "Policy" / "Policy.ini", std::ios::binary);
  for (int i = 0; i < 100; ++i) {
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
    // Two sections per product: for i = 7, [KSTBENCH0007] with the enforce switch and
    // [KSTBENCH0007\Settings] with the values.
    policy << "[" << text_WideToUtf8(id) << "]\nEnforcePolicy=1\n[" << text_WideToUtf8(id)
           << "\\Settings]\nMessage=hello\nRunSeconds=1\n";
  }
  // The stream object lives until the function returns, so without this close the end of the text
  // could still sit in its buffer during the enforcement.
  policy.close();
  PluginContext pc;
  // The same file that WirePolicy's pfnMergedPath yields for this root; the two contexts must
  // agree on it.
  pc.pfnMergedPolicyPath = [merged] { return merged; };
  plugin_SetContext(std::move(pc));
  WirePolicy(root, nullptr);
  // Takes no arguments, so the registry keys and the contexts must be in place before it.
  if (kst_failed(plugin_CreateList())) std::abort();
  int64_t called = 0;
  for (auto _ : state) {
    if (kst_failed(policy_Enforce(0))) state.SkipWithError("the cycle failed");
    plugin_Walk([&](PluginRecord* r) {
      called += r->nLastEnforceResult == 1;
      return false;
    });
  }
  // kAvgIterations divides by the iteration count: 500 hits over 5 iterations read as 100. A lower
  // figure means that some product's result was not 1.
  state.counters["calls_per_walk"] = benchmark::Counter(double(called), benchmark::Counter::kAvgIterations);
  // The list is freed while the contexts are still set, and the registry leaves the folder before
  // the folder is deleted.
  plugin_FreeList();
  plugin_SetContext(PluginContext());
  policy_SetContext(PolicyContext());
  reg_SetStorePath("");
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_EnforceHundredPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
