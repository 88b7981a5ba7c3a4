// Secure-pipe benchmarks against a kstserver started from the build tree on loopback:
//  - BM_Exchange1K: one exchange of a 1 KiB package on a reused connection; counter
//    client_cpu_us is the client process's CPU time per exchange (all its threads), the sum
//    of client_user_us and client_sys_us; client_faults counts its page faults. Under
//    valgrind --tool=callgrind the timed exchanges are dumped alone, as "BM_Exchange1K".
//  - BM_LargeSend / BM_LargeReceive: one package of --spipe_size bytes (default 1 GiB) sent
//    and received through the pipe, and the same package file POSTed by the curl program and
//    fetched by it over the same TLS endpoint; counters give both times, their ratio and the
//    client's peak resident memory growth.
//  - BM_UnsignedManyItems: a request of 10,000 tiny information items for the registered GUID,
//    signed with a key that is not the agent's, POSTed to the server; counter server_cpu_ms is
//    the server process's CPU time per refused request (from /proc/PID/stat); BM_ReadManyItems
//    reads the same package in this process (the reader alone, refused at the signature).
// Run: bench/spipe_bench [--spipe_size=BYTES] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/workqueue.h"
#include "libs/sign/sign.h"
#include "libs/spipe/spipe.h"
#include "libs/spipe/wire.h"
#include "platform/process.h"

// Under callgrind, BM_Exchange1K counts only its timed exchanges (zeroed before, dumped after).
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
// Without the valgrind header both macros expand to nothing, so BM_Exchange1K needs no conditional
// code of its own.
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace fs = std::filesystem;

namespace {

// 1 << 30 is 1,073,741,824 bytes. main replaces it before the benchmarks run, and both large
// benchmarks read it.
uint64_t g_nSize = uint64_t{1} << 30;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Peak resident memory of this process in KiB, and its reset (so each case measures its own).
long PeakKb() {
  // The wanted line has the form "VmHWM:   51200 kB". The number starts after the 6 characters of
  // the label; strtol skips the blanks and stops before the unit. The result is 0 when the line is
  // not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
long CurrentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
// Linux takes a 5 here as a request to drop VmHWM to the present resident size. The temporary
// stream closes at the end of the statement, so the reset has been written before the caller goes
// on.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Callback context shared by the pipe and the thread waiting in Exchange. mu guards nClosed and
// nLast but not fill, so change fill only while no exchange is running.
struct Agent {
  std::mutex mu;
  std::condition_variable cv;
  int nClosed = 0;
  int32_t nLast = 0;
  // Fills the outgoing package and returns true on success. Left empty, it means the agent has
  // nothing to send, and Cb then answers the request with -1.
  std::function<bool(SpkgPackage*)> fill;
  static int32_t Cb(void* ctx, uint32_t msg, uintptr_t, uintptr_t data) {
    Agent* a = static_cast<Agent*>(ctx);
    // For this message data is the address of a package pointer, hence the extra dereference
    // before fill is called.
    if (msg == QVSPIPE_MSG_GET_PACKAGE) return a->fill && a->fill(*reinterpret_cast<SpkgPackage**>(data)) ? 0 : -1;
    if (msg == QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK) return 0;
    if (msg == QVSPIPE_MSG_CONNECTION_CLOSED) {
      // Count and result change under one lock, so a waiter that sees the new count also reads the
      // result belonging to it.
      std::lock_guard<std::mutex> lock(a->mu);
      ++a->nClosed;
      // The result travels in a pointer-sized integer. Cutting it to 32 bits before making it
      // signed keeps negative error codes intact.
      a->nLast = static_cast<int32_t>(static_cast<uint32_t>(data));
      a->cv.notify_all();
      return 0;
    }
    return -1;
  }
};

// Starts a program hidden, waits for it without a time limit and returns its exit code. A failure
// to build the command line, start, wait or read the code gives -1, so callers only need to
// compare with 0.
int Run(const std::vector<std::string>& args) {
  std::vector<std::wstring> w;
  for (const auto& a : args) w.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  if (kst_failed(pproc_BuildCommandLine(w, &cmd))) return -1;
  PStartOptions o;
  o.bHidden = true;
  PProcess p;
  if (kst_failed(pproc_Start(cmd, o, &p)) || kst_failed(pproc_Wait(p, PPROC_INFINITE))) return -1;
  uint32_t code = 1;
  if (kst_failed(pproc_GetExitCode(p, &code))) return -1;
  return static_cast<int>(code);
}

// One server and one registered agent for the whole program.
struct World {
  // Holds everything the server and this process write, under a random name so that parallel runs
  // stay apart. The destructor removes it as a whole.
  fs::path dir;
  std::string server, exe, guid = "{0BE2C4F1-1111-4222-8333-444455556666}", pin, agentKey64;
  uint16_t port = 0;
  PProcess proc;
  QVWQHANDLE wq = nullptr;
  QvNet* net = nullptr;
  QvSpipe* pipe = nullptr;
  Agent agent;
  std::vector<uint8_t> privDer, pubDer;
  // The registered agent's private key. The large benchmarks sign the package files they hand to
  // curl with it, so these carry the same identity as the pipe's own packages.
  QrvPrivateKeyPtr priv;
  // Becomes true only once the registration exchange has succeeded. Every early return in the
  // constructor leaves it false, and the benchmarks that talk to the server then skip themselves.
  bool ok = false;

  World() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kst-bench-" + std::to_string(rd()));
    fs::create_directories(dir / "archive");
    server = (dir / "server").string();
    exe = pproc_ProgramDir() + "/../server/kstserver";
    if (Run({exe, "init", server}) != 0) return;
    std::mt19937 rng(rd());
    // The port is drawn from 20000 to 39999 and may already be taken, so up to 20 draws are tried.
    // A non-zero nPid marks a server that is still running and ends the loop.
    for (int attempt = 0; attempt < 20 && !proc.nPid; ++attempt) {
      port = static_cast<uint16_t>(20000 + rng() % 20000);
      std::wstring cmd;
      if (kst_failed(pproc_BuildCommandLine({text_Utf8ToWide(exe), L"run", text_Utf8ToWide(server), L"--port", std::to_wstring(port)}, &cmd))) return;
      PStartOptions o;
      o.bHidden = true;
      if (kst_failed(pproc_Start(cmd, o, &proc))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // A wait of 0 ms that succeeds means the server has already exited. Clearing proc sets nPid
      // back to zero, which makes the loop try another port.
      if (pproc_Wait(proc, 0) == KST_OK) proc = PProcess();
    }
    QrvSignSession* s = nullptr;
    if (kst_failed(qrvsign_CreateSignSession(&s))) return;
    QrvSignSessionPtr session(s);
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    if (kst_failed(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k))) return;
    priv.reset(k);
    if (kst_failed(qrvsign_GeneratePublicKey(s, k, &p))) return;
    QrvPublicKeyPtr pub(p);
    uint32_t n = 0, m = 0;
    // Key export takes two steps: ask for the encoded size, then fill a buffer of exactly that
    // size.
    if (kst_failed(qrvsign_GetPrivateKeyBufferSize(s, k, &n))) return;
    if (kst_failed(qrvsign_GetPublicKeyBufferSize(s, p, &m))) return;
    privDer.resize(n);
    pubDer.resize(m);
    if (kst_failed(qrvsign_GetPrivateKeyBuffer(s, k, privDer.data(), n))) return;
    if (kst_failed(qrvsign_GetPublicKeyBuffer(s, p, pubDer.data(), m))) return;
    agentKey64 = spw_Base64(pubDer.data(), pubDer.size());

    if (kst_failed(qvWQ_Create(&wq))) return;
    if (kst_failed(qvWQ_Start(wq))) return;
    if (kst_failed(qvNET_Create(&net, wq))) return;
    if (kst_failed(qvSPIPE_Init(net, wq, (dir / "archive").string().c_str(), &pipe))) return;
    // The settings form a chain: DefaultSite names section S, its MasterSiteServer names section
    // M, and M holds the address and the port chosen above. Renaming one section means changing
    // the entry that points to it.
    std::string site = "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
                       std::to_string(port) + "\n";
    std::ifstream kin(server + "/srpubkey.bin", std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(kin)), std::istreambuf_iterator<char>());
    // The pin comes from the same key file that is given to the pipe below, so curl and the pipe
    // expect the same server key.
    pin = spw_PinOfKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // The + 1 passes the terminating zero along with the text, as for the GUID below. The two keys
    // are binary and go in with their exact size.
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_SITE_INFO, site.c_str(), static_cast<uint32_t>(site.size() + 1)))) return;
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&Agent::Cb), 0))) return;
    // The pipe is given the address of a member, so World has to stay where it is while the pipe
    // exists. The mutex inside Agent already rules out copying or moving it.
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_CONTEXT, &agent, 0))) return;
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_PRIVATE_KEY, privDer.data(), static_cast<uint32_t>(privDer.size())))) return;
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_SERVER_KEY, key.data(), static_cast<uint32_t>(key.size())))) return;
    if (kst_failed(qvSPIPE_SetOption(pipe, QVSPIPE_OPT_AGENT_GUID, guid.c_str(), static_cast<uint32_t>(guid.size() + 1)))) return;
    // The first package carries the agent's public key. Size 12 is the 11 letters of "AgentPubKey"
    // plus the terminating zero; "Event" with 6 follows the same rule further down.
    agent.fill = [this](SpkgPackage* pk) {
      return kst_succeeded(qvSPKG_SetInfoA(pk, "PackageType", "AgentPubKey", 12)) &&
             kst_succeeded(qvSPKG_AddBufferA(pk, pubDer.data(), static_cast<uint32_t>(pubDer.size()), "agpubkey.bin", 0));
    };
    ok = Exchange() == KST_SP_SUCCESS;
    // The key is sent once. Without this reset, a benchmark that sets no fill of its own would
    // send it again.
    agent.fill = nullptr;
  }
  ~World() {
    // The client side is released in reverse order of creation: the pipe uses the net and the
    // queue, and the net uses the queue. The server is stopped after that, and its directory goes
    // last.
    kst_ignore(qvSPIPE_Release(pipe), "tear-down");
    qvNET_Release(net);
    kst_ignore(qvWQ_Release(wq), "tear-down");
    if (proc.nPid) kst_ignore(pproc_Terminate(proc), "tear-down");
    fs::remove_all(dir);
  }
  // Runs one exchange to its end and returns the result reported with the closed connection. Only
  // one exchange may run at a time, because a close is recognised by the count alone.
  int32_t Exchange() {
    std::unique_lock<std::mutex> lock(agent.mu);
    int before = agent.nClosed;
    // Cb takes the same mutex when the connection closes. Holding it across the start would
    // deadlock if that message arrived on this thread.
    lock.unlock();
    kst_ignore(qvSPIPE_SendAndReceive(pipe, 1), "a start that fails still reports the closed connection");
    lock.lock();
    // Comparing counts also covers a close that comes before the wait begins: with before = 3 and
    // nClosed already 4, the wait returns at once.
    agent.cv.wait(lock, [&] { return agent.nClosed > before; });
    return agent.nLast;
  }
  // The curl program against the exchange endpoint: upload `body`, save the answer to `out`.
  double Curl(const std::string& body, const std::string& out) {
    Run({"sync"});  // earlier writes must not be flushed on this run's time
    auto t0 = Clock::now();
    // -T streams the body from disk and -X turns the resulting PUT into a POST. -f makes an HTTP
    // error a non-zero exit, so a refusal is not timed as a success. The empty Expect header
    // avoids the pause for a 100 Continue answer, and with -k the server is checked by its pinned
    // key alone.
    int rc = Run({"curl", "-s", "-f", "-k", "--pinnedpubkey", pin, "--http1.1", "-X", "POST", "-T", body,
                  "-H", std::string(SPW_HDR_AGENT) + ": " + guid, "-H", std::string(SPW_HDR_AGENT_KEY) + ": " + agentKey64,
                  "-H", "Expect:", "-o", out, "https://127.0.0.1:" + std::to_string(port) + SPW_PATH_EXCHANGE});
    // The time includes starting and ending the curl process. A failed run gives -1, which the
    // callers turn into a ratio of 0.
    return rc == 0 ? Seconds(t0, Clock::now()) : -1;
  }
};

World* g_world = nullptr;

// User plus system CPU of a process in milliseconds, from /proc/PID/stat.
double ProcessCpuMs(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // fields are counted from the last one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the process state the first word read. It is field 3 of the line, so i
  // starts at 3 and matches the numbering in which 14 is user time and 15 system time.
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtod(f.c_str(), nullptr);
    if (i == 15) stime = std::strtod(f.c_str(), nullptr);
  }
  // One tick is 10 ms, so 7 user and 3 system ticks give 100 ms. Work shorter than a tick shows up
  // only when summed over many requests.
  return 10.0 * (utime + stime);  // /proc counts in USER_HZ, 100 a second on Linux
}

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Writes pseudo-random data in 1 MiB blocks (131,072 words of 8 bytes). The fixed seed gives the
// same content for the same size on each run.
void MakeFile(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : buf) v = rng();
    // Cuts the last block to what is left: a size of 1,572,864 gives one write of 1,048,576 bytes
    // and one of 524,288.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double UsBetween(const timeval& a, const timeval& b) {
  // The microsecond part may be negative and still adds up: from 1 s 900,000 us to 2 s 100,000 us
  // gives 1,000,000 - 800,000 = 200,000 us.
  return 1e6 * static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec);
}

void BM_Exchange1K(benchmark::State& state) {
  World& w = *g_world;
  if (!w.ok) return state.SkipWithError("no server");
  std::string data(1024, 'k');
  w.agent.fill = [&](SpkgPackage* p) {
    return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "Event", 6)) &&
           kst_succeeded(qvSPKG_AddBufferA(p, data.data(), 1024, "e.evt", 1));
  };
  w.Exchange();  // warm the connection
  CALLGRIND_ZERO_STATS;
  rusage r0{}, r1{};
  // RUSAGE_SELF covers the threads of this process but not the server, which is a separate
  // process. It is read after the warm-up, so connection set-up stays out of the averages.
  getrusage(RUSAGE_SELF, &r0);
  for (auto _ : state)
    if (w.Exchange() != KST_SP_SUCCESS) return state.SkipWithError("exchange failed");
  getrusage(RUSAGE_SELF, &r1);
  CALLGRIND_DUMP_STATS_AT("BM_Exchange1K");
  double n = static_cast<double>(state.iterations());
  double user = UsBetween(r0.ru_utime, r1.ru_utime), sys = UsBetween(r0.ru_stime, r1.ru_stime);
  state.counters["client_cpu_us"] = (user + sys) / n;
  state.counters["client_user_us"] = user / n;
  state.counters["client_sys_us"] = sys / n;
  // ru_minflt counts minor faults only, those resolved without reading from disk.
  state.counters["client_faults"] = static_cast<double>(r1.ru_minflt - r0.ru_minflt) / n;
  w.agent.fill = nullptr;
}
// The benchmark thread mostly sleeps in Exchange, so its own CPU time would say little. Real time
// also steers the number of iterations.
BENCHMARK(BM_Exchange1K)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LargeSend(benchmark::State& state) {
  World& w = *g_world;
  if (!w.ok) return state.SkipWithError("no server");
  fs::path src = w.dir / "big.bin", pkgFile = w.dir / "big.pkg";
  // The file is left in place at the end so that BM_LargeReceive can reuse it.
  MakeFile(src, g_nSize);
  // The same package as a file, for the curl program.
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return state.SkipWithError("set-up failed");
  SpkgPackagePtr pkg(raw);
  if (kst_failed(qvSPKG_SetInfoA(raw, "PackageType", "Event", 6))) return state.SkipWithError("set-up failed");
  if (kst_failed(qvSPKG_AddFileA(raw, "big.bin", src.string().c_str(), 0))) return state.SkipWithError("set-up failed");
  // Signing and writing the package happens here, before the loop, so curl's time covers only the
  // transfer. The pipe's time runs from the start of its exchange, including the call that fills
  // its package.
  if (kst_failed(qvSPKG_WriteToFile(raw, w.priv.get(), pkgFile.string()))) return state.SkipWithError("set-up failed");
  w.agent.fill = [&](SpkgPackage* p) {
    return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "Event", 6)) &&
           kst_succeeded(qvSPKG_AddFileA(p, "big.bin", src.string().c_str(), 0));
  };
  double pipeS = 0, curlS = 0;
  long growth = 0;
  for (auto _ : state) {
    curlS = w.Curl(pkgFile.string(), "/dev/null");
    Run({"sync"});
    // The peak is reset before the base is read, and both come after curl and sync, so the growth
    // belongs to the pipe exchange. A base of 51,200 KiB and a peak of 61,440 KiB are reported as
    // 10 MB.
    ResetPeak();
    long base = CurrentKb();
    auto t0 = Clock::now();
    if (w.Exchange() != KST_SP_SUCCESS) return state.SkipWithError("exchange failed");
    pipeS = Seconds(t0, Clock::now());
    growth = PeakKb() - base;
    // With manual timing only this value counts as the benchmark's time; the curl run, sync and
    // clean-up stay out of it.
    state.SetIterationTime(pipeS);
    fs::remove_all(w.server + "/agents/" + w.guid + "/received");
  }
  state.counters["pipe_s"] = pipeS;
  state.counters["curl_s"] = curlS;
  // Above 1 the pipe was slower: 6 s against 5 s gives 1.2. A value of 0 means that the curl run
  // failed.
  state.counters["ratio"] = curlS > 0 ? pipeS / curlS : 0;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) / 1024;
  w.agent.fill = nullptr;
  fs::remove(pkgFile);
}
// One iteration is enough for a package this large, and the counters report the values of the last
// pass only.
BENCHMARK(BM_LargeSend)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_LargeReceive(benchmark::State& state) {
  World& w = *g_world;
  if (!w.ok) return state.SkipWithError("no server");
  fs::path src = w.dir / "big.bin", poll = w.dir / "poll.pkg", got = w.dir / "got.bin";
  // Reuses the file left by BM_LargeSend when its size fits. Run alone through a filter, this
  // benchmark creates the file itself.
  if (!fs::exists(src) || fs::file_size(src) != g_nSize) MakeFile(src, g_nSize);
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return state.SkipWithError("set-up failed");
  SpkgPackagePtr pkg(raw);
  if (kst_failed(qvSPKG_SetInfoA(raw, "PackageType", SPW_TYPE_POLL, static_cast<uint32_t>(std::strlen(SPW_TYPE_POLL) + 1)))) return state.SkipWithError("set-up failed");
  if (kst_failed(qvSPKG_WriteToFile(raw, w.priv.get(), poll.string()))) return state.SkipWithError("set-up failed");
  double pipeS = 0, curlS = 0;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Queues the large file for the agent by running the server program as a command, before
    // either transfer is measured.
    if (Run({w.exe, "send", w.server, w.guid, "PackageResponse", "--file", "big.bin=" + src.string()}) != 0)
      return state.SkipWithError("send failed");
    state.ResumeTiming();
    curlS = w.Curl(poll.string(), got.string());  // not acknowledged: stays queued
    fs::remove(got);
    Run({"sync"});
    ResetPeak();
    long base = CurrentKb();
    auto t0 = Clock::now();
    // No fill is set here, so the agent offers no package of its own and the exchange is there to
    // receive the queued one.
    if (w.Exchange() != KST_SP_SUCCESS) return state.SkipWithError("exchange failed");
    pipeS = Seconds(t0, Clock::now());
    growth = PeakKb() - base;
    state.SetIterationTime(pipeS);
  }
  state.counters["pipe_s"] = pipeS;
  state.counters["curl_s"] = curlS;
  state.counters["ratio"] = curlS > 0 ? pipeS / curlS : 0;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) / 1024;
  fs::remove(src);
}
BENCHMARK(BM_LargeReceive)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// 10,000 information items (one of them the type), signed with a stranger's key.
std::string ManyItemsWrongKey() {
  // An empty string reports failure at any step. The key pair is made afresh and never registered,
  // so the signature cannot match the agent's key.
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return {};
  QrvSignSessionPtr session(s);
  QrvPrivateKey* k = nullptr;
  if (kst_failed(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k))) return {};
  QrvPrivateKeyPtr stranger(k);
  SpkgLimits many;
  // Leaves room for the 10,000 items built below.
  many.nMaxEntries = 20000;
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_CreateWithLimits(many, &raw))) return {};
  SpkgPackagePtr pkg(raw);
  if (kst_failed(qvSPKG_SetInfoA(raw, "PackageType", "Event", 6))) return {};
  // Adds i1 to i9999, which together with PackageType makes 10,000. Size 2 is the letter and its
  // terminating zero.
  for (int i = 1; i < 10000; ++i) {
    std::string name = "i" + std::to_string(i);
    if (kst_failed(qvSPKG_SetInfoA(raw, name.c_str(), "v", 2))) return {};
  }
  std::ostringstream out;
  if (kst_failed(qvSPKG_WriteToStream(raw, stranger.get(), out))) return {};
  return out.str();
}

void BM_UnsignedManyItems(benchmark::State& state) {
  World& w = *g_world;
  if (!w.ok || !w.proc.nPid) return state.SkipWithError("no server");
  const std::string body = ManyItemsWrongKey();
  CURL* e = curl_easy_init();
  curl_slist* h = nullptr;
  // The headers name the registered agent and its real key, while the body is signed by another
  // one. libcurl copies each header line, so the temporary strings may go.
  h = curl_slist_append(h, (std::string(SPW_HDR_AGENT) + ": " + w.guid).c_str());
  h = curl_slist_append(h, (std::string(SPW_HDR_AGENT_KEY) + ": " + w.agentKey64).c_str());
  h = curl_slist_append(h, "Expect:");
  std::string url = "https://127.0.0.1:" + std::to_string(w.port) + SPW_PATH_EXCHANGE;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, w.pin.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer, so body must outlive the requests. The size is set separately
  // because the package is binary and may contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  long status = 0;
  double cpuMs = 0;
  for (auto _ : state) {
    double before = ProcessCpuMs(w.proc.nPid);
    // CURLOPT_FAILONERROR is not set, so an HTTP refusal still returns CURLE_OK and the loop goes
    // on. Only a transport failure ends it; the last status is shown as a counter.
    if (curl_easy_perform(e) != CURLE_OK) return state.SkipWithError("request failed");
    cpuMs += ProcessCpuMs(w.proc.nPid) - before;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  state.counters["server_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["http_status"] = static_cast<double>(status);
  state.counters["request_KB"] = static_cast<double>(body.size()) / 1024;
}
void BM_ReadManyItems(benchmark::State& state) {
  World& w = *g_world;
  std::string body = ManyItemsWrongKey();
  if (body.empty()) return state.SkipWithError("set-up failed");
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return state.SkipWithError("set-up failed");
  QrvSignSessionPtr session(s);
  QrvPublicKey* p = nullptr;
  // This is the registered agent's public key, which does not fit the stranger's signature on the
  // body.
  if (kst_failed(qrvsign_GetPublicKeyFromBuffer(s, w.pubDer.data(), static_cast<uint32_t>(w.pubDer.size()), &p))) return state.SkipWithError("set-up failed");
  QrvPublicKeyPtr key(p);
  std::string spool = (w.dir / "readspool").string();
  for (auto _ : state) {
    // Reading uses up the stream, so each pass needs a new one. The copy of the body it makes is
    // part of the measured time.
    std::istringstream in(body);
    SpkgPackage* raw = nullptr;
    // Only the identity error counts as the expected outcome. Success or a different error stops
    // the benchmark, since the time would then describe another path through the reader.
    if (qvSPKG_ReadFromStream(in, key.get(), spool, qvSPKG_LimitsFromSettings(), &raw) != KST_SP_E_IDENTITY)
      return state.SkipWithError("not refused at the signature");
  }
}
BENCHMARK(BM_ReadManyItems)->Unit(benchmark::kMillisecond);

// The count is fixed at 200 so that the 10 ms CPU ticks add up to a usable average: 400 ms in
// total gives 2 ms per request.
BENCHMARK(BM_UnsignedManyItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // The option is taken out here and the remaining arguments go to the benchmark library. 13 is
    // the length of "--spipe_size=". Only leading decimal digits count: 1048576 gives 1 MiB, but
    // 1G gives 1 byte.
    if (a.rfind("--spipe_size=", 0) == 0) g_nSize = std::strtoull(a.c_str() + 13, nullptr, 10);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // Starts the server and registers the agent before the benchmarks run. As a local of main it
  // lives until they have finished, so g_world stays valid for them, and its destructor then stops
  // the server.
  World world;
  g_world = &world;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
