// Event speed. BM_WriteEvent: one evt_WriteEvent into an event folder (target: 1 ms or less).
// BM_QueueAndUpload10000: 10,000 waiting event files collected (evt_QueueEventFiles, as often
// as the send queue's room for event packages asks), each package put into a signed package
// container the way the pipe's exchange does, and released after its "send" (the files
// deleted); the counter cpu_s is the process CPU time of all that (target: 2 s or less).
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "libs/comn/lists.h"
#include "libs/sign/sign.h"
#include "libs/spipe/package.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/events/evt_context.h"
#include "service/events/evt_upload.h"
#include "service/events/evt_write.h"

namespace fs = std::filesystem;

namespace {

// Scratch agent in a temp folder: AgentDB/Event for event files, a run folder, and the send and
// pending queues. The constructor wires these into the process-wide comm and event contexts, and
// the destructor unwinds them, so one Agent lives at a time.
struct Agent {
  fs::path root;
  qvSLL2 queue = nullptr, pending = nullptr;
  Agent() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("kst-events-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "AgentDB" / "Event");
    fs::create_directories(root / "run");
    setenv("KST_RUNTIME_DIR", (root / "run").c_str(), 1);
    kst_ignore(qvSLL2_Create(&queue), "bench");
    kst_ignore(qvSLL2_Create(&pending), "bench");
    CommContext c;
    // The context gets the addresses of these members, not the handles, so an Agent must stay
    // where it was built for as long as the context is set.
    c.ppSendQueue = &queue;
    c.ppPendingTransactions = &pending;
    comm_SetContext(std::move(c));
    EvtContext e;
    const std::wstring db = (root / "AgentDB").wstring();
    // db is captured by copy, because the callback outlives this constructor.
    e.pfnAgentDBDir = [db] { return db; };
    e.pfnAgentGuid = [] { return std::wstring(L"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"); };
    e.pfnAgentVersion = [] { return std::wstring(L"2.0.0.0"); };
    evt_SetContext(std::move(e));
  }
  ~Agent() {
    // The queues are emptied while the context still points at them; then both contexts are reset,
    // and only after that are the lists released, so no context is left with a released list.
    asspipe_DiscardQueues();
    comm_SetContext(CommContext());
    evt_SetContext(EvtContext());
    qvSLL2_Release(queue);
    qvSLL2_Release(pending);
    // The error_code form keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path EventDir() const { return root / "AgentDB" / "Event"; }
};

void BM_WriteEvent(benchmark::State& state) {
  Agent a;
  int n = 0;
  for (auto _ : state) {
    if (kst_failed(evt_WriteEvent(L"KSTSMPLW2100", 2204, L"Computer HOST1: too little disk space for KSTSMPLW2100.", 1)))
      return state.SkipWithError("write failed");
    // After 1,000, 2,000 and so on writes the folder is emptied off the clock, so the figure does
    // not drift with a growing directory.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      for (auto& d : fs::directory_iterator(a.EventDir())) fs::remove(d.path());
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WriteEvent)->Unit(benchmark::kMicrosecond);

void BM_QueueAndUpload10000(benchmark::State& state) {
  Agent a;
  QrvSignSession* s = nullptr;
  QrvPrivateKey* k = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s)) || kst_failed(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k)))
    return state.SkipWithError("no key");
  // Locals are destroyed in reverse order: the key goes before the session it was made with, and
  // the Agent goes last.
  QrvSignSessionPtr session(s);
  QrvPrivateKeyPtr key(k);
  // One real event file, copied under 10,000 names.
  if (kst_failed(evt_WriteEvent(L"", 2208, L"Computer HOST1: the server or the agent could not prove its identity.", 1)))
    return state.SkipWithError("write failed");
  std::string sample;
  // Takes the written file's bytes and deletes it, so the timed rounds start from an empty folder.
  for (auto& d : fs::directory_iterator(a.EventDir())) {
    std::ifstream f(d.path(), std::ios::binary);
    sample.assign(std::istreambuf_iterator<char>(f), {});
    fs::remove(d.path());
  }
  double cpu = 0;
  int64_t packages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each ofstream is a temporary that closes at the end of the statement, so every file is
    // complete on disk before the clock resumes.
    for (int i = 0; i < 10000; ++i) std::ofstream(a.EventDir() / ("qrv" + std::to_string(i) + ".evt"), std::ios::binary) << sample;
    state.ResumeTiming();
    const std::clock_t c0 = std::clock();
    int sent = 0;
    // Each round collects files into the queue and drains it. The loop ends only when a round
    // drained nothing and the collect call returned a failure; a failure after which packages were
    // still drained gets another round.
    for (;;) {
      const KstStatus st = evt_QueueEventFiles(0);
      bool any = false;
      while (!qvSLL2_IsEmpty(a.queue)) {
        SpkgPackage* p = nullptr;
        if (kst_failed(qvSPKG_Create(&p))) return state.SkipWithError("no package");
        if (kst_failed(asspipe_SendPackage(nullptr, p))) return state.SkipWithError("fill failed");
        std::ostringstream wire;
        if (kst_failed(qvSPKG_WriteToStream(p, key.get(), wire))) return state.SkipWithError("write failed");
        qvSPKG_Free(p);
        // Taken off only after the package is written out; without this step the queue would stay
        // non-empty and the inner loop would not end.
        asspipe_RemoveSentHead();
        ++sent;
        any = true;
      }
      if (!any && kst_failed(st)) break;
    }
    cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
    packages += sent;
    // A leftover file means that some event was not released, so the figures would cover less than
    // the full 10,000.
    if (!fs::is_empty(a.EventDir())) return state.SkipWithError("files left");
  }
  // Averaged per iteration: 3.0 s of CPU over the two iterations reads as 1.5.
  state.counters["cpu_s"] = benchmark::Counter(cpu / double(state.iterations()));
  state.counters["packages"] = benchmark::Counter(double(packages) / double(state.iterations()));
}
BENCHMARK(BM_QueueAndUpload10000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
