// Load on the reference server: N simulated agents, each with its own key pair, GUID and
// kept connection, register with kstserver and then check in every interval as an idle
// agent does (a signed "PropsVersion" the server already holds), spread evenly over the
// interval. Every sample period it prints the server's resident memory, threads, open
// descriptors, CPU share and the bytes its folder holds, and at the end whether memory and
// disk stayed flat after the first sample, with each sample's exchange times (from the call
// to the pipe's connection-closed report: TLS, signing, the server's verifying and storing).
// Run: bench/server_load_bench [--agents N] [--interval S] [--duration S] [--sample S]
//                              [--threads N] [--keys FILE]
//      (defaults 200 agents, 15 s, 120 s, 30 s; the server's 4 threads). --keys keeps the
//      agents' key pairs in FILE, made on the first run and read on the next ones: making
//      10,000 of them takes minutes. --join DIR:PORT:PID plays the agents against a server
//      that runs already (folder, port, process id for the figures), so that several of
//      these processes share one server: each agent holds about three descriptors (its
//      connection and its pipe's wake-up pair), and one process may hold only so many
//      (bench/server_load_many.sh splits a fleet that way).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/workqueue.h"
#include "libs/sign/sign.h"
#include "libs/spipe/spipe.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One simulated agent. The main loop starts its exchanges and Callback ends them. The raw pointers
// lead to locals of main that all agents share, so those must outlive the pipes.
struct Sim {
  std::string guid, archive;
  std::vector<uint8_t> privDer, pubDer;
  QvSpipe* pipe = nullptr;
  // Set by the main loop when it starts an exchange and cleared by Callback when the connection
  // closes, so an agent has one exchange at a time. It also guards tStart, which is written after
  // the flag is taken and read before it is cleared.
  std::atomic<bool> bBusy{false};
  // Set by the first successful exchange and not cleared again; until then each attempt sends the
  // registration package.
  std::atomic<bool> bRegistered{false};
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  std::atomic<long>* ok = nullptr;
  std::atomic<long>* failed = nullptr;
  Clock::time_point tStart;
  std::mutex* latMu = nullptr;
  std::vector<double>* latencies = nullptr;  // milliseconds of the exchanges that succeeded
};

// The property file every agent registers with. Its Version=1 is the version that the later
// check-ins name.
const std::string kProps = [] {
  std::string s = "[PropsVersion]\r\nVersion=1\r\n[SystemInfo]\r\n";
  for (int i = 0; i < 100; ++i) s += "Value" + std::to_string(i) + "=a typical property value of some length\r\n";
  return s;
}();

// The pipe's callback, with the Sim as its context. It fills the outgoing package, accepts the
// reply, and on the closed report does the bookkeeping that lets the main loop start this agent
// again.
int32_t Callback(void* ctx, uint32_t msg, uintptr_t, uintptr_t data) {
  Sim* a = static_cast<Sim*>(ctx);
  switch (msg) {
    case QVSPIPE_MSG_GET_PACKAGE: {
      // data holds the address of the package pointer, not the package itself.
      SpkgPackage* p = *reinterpret_cast<SpkgPackage**>(data);
      // The info lengths count the closing NUL: "PropsVersion" is 12 characters and is passed as
      // 13. The && chain stops at the first part that cannot be added, and the whole package is
      // then refused.
      bool ok = a->bRegistered
                    ? kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "PropsVersion", 13)) &&
                          kst_succeeded(qvSPKG_SetInfoA(p, "PropsVersion", "1", 2))
                    : kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "AgentPubKey", 12)) &&
                          kst_succeeded(qvSPKG_AddBufferA(p, kProps.data(), static_cast<uint32_t>(kProps.size()), "Props.ini", 0)) &&
                          kst_succeeded(qvSPKG_AddBufferA(p, a->pubDer.data(), static_cast<uint32_t>(a->pubDer.size()), "agpubkey.bin", 0));
      return ok ? 0 : static_cast<int32_t>(KST_E_FAIL);
    }
    case QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK:
      return 0;
    case QVSPIPE_MSG_CONNECTION_CLOSED: {
      // Narrowing to 32 bits first makes the comparison independent of how the status was widened
      // into the pointer-sized argument.
      bool success = static_cast<int32_t>(static_cast<uint32_t>(data)) == KST_SP_SUCCESS;
      if (success) a->bRegistered = true;
      if (success) {
        std::lock_guard<std::mutex> lock(*a->latMu);
        a->latencies->push_back(std::chrono::duration<double, std::milli>(Clock::now() - a->tStart).count());
      }
      ++*(success ? a->ok : a->failed);
      // The flag is cleared under the mutex so that main's final wait cannot check it and then
      // miss the notify. It comes last, after the counters and the latency, so an agent seen as
      // idle has its figures already booked.
      std::lock_guard<std::mutex> lock(*a->mu);
      a->bBusy = false;
      a->cv->notify_all();
      return 0;
    }
    default:
      return static_cast<int32_t>(KST_E_FAIL);
  }
}

// Starts a program, waits without a time limit, and returns its exit code, or -1 when it could not
// be started, waited for or asked.
int RunToEnd(const std::vector<std::string>& args) {
  std::vector<std::wstring> w;
  for (const auto& a : args) w.push_back(text_Utf8ToWide(a));
  std::wstring cmd;
  PStartOptions o;
  o.bHidden = true;
  PProcess p;
  uint32_t code = 1;
  if (kst_failed(pproc_BuildCommandLine(w, &cmd)) || kst_failed(pproc_Start(cmd, o, &p)) ||
      kst_failed(pproc_Wait(p, PPROC_INFINITE)))
    return -1;
  if (kst_failed(pproc_GetExitCode(p, &code))) return -1;
  return static_cast<int>(code);
}

// Finds the line that starts with field (pass the colon too) and reads the number after it; strtol
// skips the blanks and stops before a unit such as "kB". It serves plain counts like "Threads:" as
// well. Returns -1 when the process or the line is gone.
long StatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// User plus system CPU of the process in clock ticks (/proc/PID/stat fields 14 and 15).
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold blanks or a ')', so fields are
  // counted from the last one.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> f;
  std::string cur;
  // Skipping ") " makes f[0] field 3 of the line, so field 14 is f[11] and field 15 is f[12].
  for (size_t i = at + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

// Counts the entries of the process's fd folder. An error ends the walk with the count so far, so
// a folder that cannot be opened gives 0.
long Fds(int pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Adds up the lengths of the regular files below dir, not the blocks they take. The error_code
// forms are used because the server goes on changing the folder during the walk.
uint64_t DiskBytes(const fs::path& dir) {
  std::error_code ec;
  uint64_t n = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

// A set-up step that must work: the program ends with a line when it does not.
void Must(KstStatus st, const char* what) {
  if (kst_failed(st)) {
    std::fprintf(stderr, "server_load_bench: %s failed (0x%08x)\n", what, static_cast<unsigned>(st));
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's order stays. With 10 values, p = 50 picks index 5, and p =
// 100 gives index 10, which is clamped to 9, the maximum. An empty list gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100 * static_cast<double>(v.size()));
  return v[std::min(v.size() - 1, i)];
}

struct KeyPair {
  std::vector<uint8_t> priv, pub;
};

// Key pairs for the agents: read from `path` as far as it holds them, the rest made (on a
// few threads, each with its own session) and the file rewritten with all of them.
std::vector<KeyPair> LoadOrMakeKeys(int n, const std::string& path) {
  std::vector<KeyPair> keys;
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    uint32_t a = 0, b = 0;
    // A record is two 4-byte lengths in the machine's byte order, then the private and the public
    // key. The 65536 bound keeps a damaged length from turning into a huge allocation.
    while (static_cast<int>(keys.size()) < n && in.read(reinterpret_cast<char*>(&a), 4) &&
           in.read(reinterpret_cast<char*>(&b), 4) && a < 65536 && b < 65536) {
      KeyPair k;
      k.priv.resize(a);
      k.pub.resize(b);
      // A record cut short is dropped, and its key pair is made anew below.
      if (!in.read(reinterpret_cast<char*>(k.priv.data()), a) || !in.read(reinterpret_cast<char*>(k.pub.data()), b)) break;
      keys.push_back(std::move(k));
    }
  }
  const size_t have = keys.size();
  // The file is left alone when it holds enough: with 10,000 pairs stored and 200 agents, only the
  // first 200 are read and nothing is rewritten.
  if (have >= static_cast<size_t>(n)) return keys;
  // Sized before the threads start, so no element moves while they write.
  keys.resize(n);
  // Hands each missing index to exactly one worker: with 50 pairs read and 200 wanted, the workers
  // share 50 to 199.
  std::atomic<int> next{static_cast<int>(have)};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      QrvSignSession* session = nullptr;
      // A failure in any worker ends the whole program through Must.
      Must(qrvsign_CreateSignSession(&session), "the sign session");
      for (int i; (i = next++) < n;) {
        QrvPrivateKey* k = nullptr;
        QrvPublicKey* p = nullptr;
        uint32_t a = 0, b = 0;
        Must(qrvsign_GeneratePrivateKey(session, 1024, 1, 0, &k), "a key pair");
        Must(qrvsign_GeneratePublicKey(session, k, &p), "a key pair");
        // The sizes are asked first so that the buffers can be fitted before the keys are copied
        // out.
        Must(qrvsign_GetPrivateKeyBufferSize(session, k, &a), "a key pair");
        Must(qrvsign_GetPublicKeyBufferSize(session, p, &b), "a key pair");
        keys[i].priv.resize(a);
        keys[i].pub.resize(b);
        Must(qrvsign_GetPrivateKeyBuffer(session, k, keys[i].priv.data(), a), "a key pair");
        Must(qrvsign_GetPublicKeyBuffer(session, p, keys[i].pub.data(), b), "a key pair");
        qrvsign_DestroyPrivateKey(k);
        qrvsign_DestroyPublicKey(p);
      }
      qrvsign_ReleaseSignSession(session);
    });
  for (auto& t : workers) t.join();
  if (!path.empty()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Same record form as the reader above expects, loaded and new pairs together.
    for (const auto& k : keys) {
      uint32_t a = static_cast<uint32_t>(k.priv.size()), b = static_cast<uint32_t>(k.pub.size());
      out.write(reinterpret_cast<const char*>(&a), 4).write(reinterpret_cast<const char*>(&b), 4);
      out.write(reinterpret_cast<const char*>(k.priv.data()), a).write(reinterpret_cast<const char*>(k.pub.data()), b);
    }
  }
  return keys;
}

std::string Hex(std::mt19937& rng, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[rng() % 16];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int agents = 200, interval = 15, duration = 120, sample = 30, threads = 4;
  std::string keyFile, join;
  // Options are taken as name and value pairs. A value that is not a number becomes 0 and is
  // turned away by the range check after the loop; --keys and --join use the text itself.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--keys") keyFile = argv[i + 1];
    else if (a == "--join") join = argv[i + 1];
    else if (a == "--threads") threads = v;
    else if (a == "--agents") agents = v;
    else if (a == "--interval") interval = v;
    else if (a == "--duration") duration = v;
    else if (a == "--sample") sample = v;
    else {
      std::fprintf(stderr, "usage: %s [--agents N] [--interval S] [--duration S] [--sample S] [--threads N] [--keys FILE] [--join DIR:PORT:PID]\n", argv[0]);
      return 2;
    }
  }
  // agents and the durations are divisors further down, so zero must not get past here.
  if (agents < 1 || interval < 1 || duration < 1 || sample < 1 || threads < 1) return 2;
  // One kept connection per agent, and the server's as many again.
  uint64_t files = 0;
  Must(pproc_RaiseOpenFileLimit(static_cast<uint64_t>(agents) + 1024, &files), "raising the open-file limit");
  // A lower limit is only reported; the run goes on.
  if (files < static_cast<uint64_t>(agents) + 1024)
    std::fprintf(stderr, "server_load_bench: open-file limit %llu, fewer than the agents need\n",
                 static_cast<unsigned long long>(files));
  std::random_device rd;
  std::mt19937 rng(rd());
  const fs::path dir = fs::temp_directory_path() / ("kst-load-" + std::to_string(rd()));
  std::string server = (dir / "server").string();
  // Found relative to this program's own folder, so the current directory does not matter.
  const std::string exe = pproc_ProgramDir() + "/../server/kstserver";
  fs::create_directories(dir);
  PProcess proc;
  uint16_t port = 0;
  if (!join.empty()) {
    // Split from the right, so that DIR may hold colons: "/srv/a:20443:812" gives folder /srv/a,
    // port 20443 and process 812.
    size_t a = join.rfind(':'), b = a == std::string::npos ? a : join.rfind(':', a - 1);
    if (b == std::string::npos) return 2;
    server = join.substr(0, b);
    port = static_cast<uint16_t>(std::atoi(join.substr(b + 1, a - b - 1).c_str()));
    // A process id set here makes the start loop below fall through at once.
    proc.nPid = std::atoi(join.substr(a + 1).c_str());
  } else if (RunToEnd({exe, "init", server}) != 0) {
    std::fprintf(stderr, "cannot make a server folder with %s\n", exe.c_str());
    return 1;
  }
  // Up to 20 tries, each on a random port from 20000 to 39999. A server that has already ended
  // after 300 ms, as it may when the port is taken, clears proc and leads to the next try.
  for (int attempt = 0; attempt < 20 && !proc.nPid; ++attempt) {
    port = static_cast<uint16_t>(20000 + rng() % 20000);
    std::wstring cmd;
    Must(pproc_BuildCommandLine({text_Utf8ToWide(exe), L"run", text_Utf8ToWide(server), L"--port",
                                 std::to_wstring(port), L"--per-peer", L"0", L"--threads", std::to_wstring(threads),
                                 L"--connections", std::to_wstring(agents + 512), L"--log",
                                 text_Utf8ToWide((dir / "server.log").string())}, &cmd),
         "the command line");
    PStartOptions o;
    o.bHidden = true;
    if (kst_failed(pproc_Start(cmd, o, &proc))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (pproc_Wait(proc, 0) == KST_OK) proc = PProcess();
  }
  if (!proc.nPid) return 1;

  // One work queue and one network object on top of it serve all the agents.
  QVWQHANDLE wq = nullptr;
  QvNet* net = nullptr;
  Must(qvWQ_Create(&wq), "the work queue");
  Must(qvWQ_SetOption(wq, QVWQ_OPT_THREADS, 16, 0), "the work queue");
  Must(qvWQ_Start(wq), "the work queue");
  Must(qvNET_Create(&net, wq), "the network object");
  // server is the joined folder or the one just initialised, so this read has to come after both
  // branches above.
  std::ifstream kin(server + "/srpubkey.bin", std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(kin)), std::istreambuf_iterator<char>());
  // A chain of names: DefaultSite leads to section [S], its MasterSiteServer to section [M], and
  // that holds the address and port.
  const std::string site = "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
                           std::to_string(port) + "\n";
  const std::string cfg = "[Network]\nNetworkServerTimeout=30\n";
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<long> ok{0}, failed{0};
  const auto keyStart = Clock::now();
  // Done before the clock of the run starts, so making keys does not count as load.
  std::vector<KeyPair> keys = LoadOrMakeKeys(agents, keyFile);
  std::printf("%d key pairs ready in %.1f s\n", agents, std::chrono::duration<double>(Clock::now() - keyStart).count());
  std::mutex latMu;
  std::vector<double> latencies;
  std::vector<std::unique_ptr<Sim>> sims;
  for (int i = 0; i < agents; ++i) {
    // Held by pointer because the pipe keeps this Sim's address as its callback context, and the
    // vector moves its elements as it grows.
    auto s = std::make_unique<Sim>();
    // Random GUID in the 8-4-4-4-12 form; the fixed 4 and 8 are the version and variant digits of
    // a random UUID.
    s->guid = "{" + Hex(rng, 8) + "-" + Hex(rng, 4) + "-4" + Hex(rng, 3) + "-8" + Hex(rng, 3) + "-" + Hex(rng, 12) + "}";
    // Lies under this process's own folder in joined mode too, so the clean-up at the end covers
    // it.
    s->archive = (dir / ("agent" + std::to_string(i))).string();
    fs::create_directories(s->archive);
    s->mu = &mu;
    s->cv = &cv;
    s->ok = &ok;
    s->failed = &failed;
    s->latMu = &latMu;
    s->latencies = &latencies;
    s->privDer = std::move(keys[i].priv);
    // Kept in the Sim because Callback sends it with every registration attempt.
    s->pubDer = std::move(keys[i].pub);
    if (kst_failed(qvSPIPE_Init(net, wq, s->archive.c_str(), &s->pipe))) return 1;
    // The text options count their closing NUL; the two keys pass their exact byte sizes.
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_SITE_INFO, site.c_str(), static_cast<uint32_t>(site.size() + 1)), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_AGENT_CONFIG, cfg.c_str(), static_cast<uint32_t>(cfg.size() + 1)), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&Callback), 0), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_CONTEXT, s.get(), 0), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_PRIVATE_KEY, s->privDer.data(), static_cast<uint32_t>(s->privDer.size())), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_SERVER_KEY, key.data(), static_cast<uint32_t>(key.size())), "a pipe option");
    Must(qvSPIPE_SetOption(s->pipe, QVSPIPE_OPT_AGENT_GUID, s->guid.c_str(), static_cast<uint32_t>(s->guid.size() + 1)), "a pipe option");
    sims.push_back(std::move(s));
  }

  std::printf("kstserver pid %d, %d agents every %d s for %d s\n", proc.nPid, agents, interval, duration);
  std::printf("%8s %9s %7s %9s %8s %5s %10s %7s %8s %8s\n", "t_s", "exchanges", "failed", "rss_kb", "threads", "fds",
              "disk_kb", "cpu_%", "p50_ms", "p99_ms");
  const auto start = Clock::now();
  const double tick = 100;  // /proc counts in USER_HZ, 100 a second on Linux
  long late = 0, lastCpu = CpuTicks(proc.nPid);
  auto lastSample = start;
  long rssFirst = -1, rssMax = 0;
  size_t latSeen = 0;
  double cpuShareSum = 0;
  int cpuSamples = 0;
  uint64_t diskFirst = 0, diskLast = 0;
  // Number of turns already used by each agent, the k of the due-time formula below.
  std::vector<int64_t> round(agents, 0);
  while (Clock::now() - start < std::chrono::seconds(duration)) {
    // Agent i is due at start + i * interval / agents + k * interval.
    auto now = Clock::now();
    // Wakes at least once a second, so the sample and the end of the run are noticed even when no
    // agent is due.
    auto next = now + std::chrono::seconds(1);
    for (int i = 0; i < agents; ++i) {
      // With 200 agents and 15 s, neighbours start 75 ms apart: agent 10 is due at 0.75 s, 15.75 s
      // and so on. The 64-bit product keeps i * interval * 1000000 from overflowing an int.
      auto due = start + std::chrono::microseconds(static_cast<int64_t>(i) * interval * 1000000 / agents) +
                 std::chrono::seconds(static_cast<int64_t>(round[i]) * interval);
      if (due <= now) {
        // Advances even when the agent is still busy: that turn is counted as late and dropped, so
        // a slow server does not build up a backlog of exchanges.
        ++round[i];
        if (sims[i]->bBusy.exchange(true)) {
          ++late;
        } else {
          // Set before the call, because the closing report reads it and may arrive on another
          // thread.
          sims[i]->tStart = Clock::now();
          kst_ignore(qvSPIPE_SendAndReceive(sims[i]->pipe, 1), "its end comes as 0x2003, counted there");
        }
        // Moves on to the following turn, so that the wake-up time below looks past the one just
        // handled.
        due += std::chrono::seconds(interval);
      }
      if (due < next) next = due;
    }
    if (Clock::now() - lastSample >= std::chrono::seconds(sample)) {
      auto t = Clock::now();
      long cpu = CpuTicks(proc.nPid);
      // 300 ticks are 3 s of CPU; over a 30 s sample that is 10 %. Several busy threads can bring
      // it above 100.
      double share = 100.0 * (cpu - lastCpu) / tick / std::chrono::duration<double>(t - lastSample).count();
      long rss = StatusKb(proc.nPid, "VmRSS:");
      uint64_t disk = DiskBytes(server);
      // The first sample is the baseline for the closing line. If the memory could not be read
      // (-1), the next sample takes its place.
      if (rssFirst < 0) {
        rssFirst = rss;
        diskFirst = disk;
      }
      if (rss > rssMax) rssMax = rss;
      cpuShareSum += share;
      ++cpuSamples;
      diskLast = disk;
      std::vector<double> window;
      {
        // Only the exchanges since the last sample are copied, and latSeen marks where the next
        // window starts. Sorting happens on the copy after the lock is gone, so callbacks are not
        // held up.
        std::lock_guard<std::mutex> lock(latMu);
        window.assign(latencies.begin() + static_cast<long>(latSeen), latencies.end());
        latSeen = latencies.size();
      }
      std::printf("%8.0f %9ld %7ld %9ld %8ld %5ld %10llu %7.2f %8.1f %8.1f\n", std::chrono::duration<double>(t - start).count(),
                  ok.load(), failed.load(), rss, StatusKb(proc.nPid, "Threads:"), Fds(proc.nPid),
                  static_cast<unsigned long long>(disk / 1024), share, Pct(window, 50), Pct(window, 99));
      std::fflush(stdout);
      lastCpu = cpu;
      lastSample = t;
    }
    std::this_thread::sleep_until(next);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Gives exchanges still under way up to 60 s to end. After that the run is closed with
    // whatever has been counted.
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& s : sims)
        if (s->bBusy) return false;
      return true;
    });
  }
  std::printf("exchanges %ld, failed %ld, skipped while busy %ld; server RSS first sample %ld KB, peak %ld KB; "
              "folder %llu KB at the first sample, %llu KB at the last\n",
              ok.load(), failed.load(), late, rssFirst, rssMax, static_cast<unsigned long long>(diskFirst / 1024),
              static_cast<unsigned long long>(diskLast / 1024));
  {
    // Still needed here: an exchange that outlasted the wait may add its time at this moment.
    std::lock_guard<std::mutex> lock(latMu);
    std::printf("exchange time over the run: median %.1f ms, p99 %.1f ms, max %.1f ms; server CPU %.1f %% of a core "
                "on average; %.1f exchanges a second\n",
                Pct(latencies, 50), Pct(latencies, 99), Pct(latencies, 100), cpuSamples ? cpuShareSum / cpuSamples : 0.0,
                static_cast<double>(ok.load()) / duration);
  }
  // Taken down in the reverse order of creation: pipes, network, work queue. The Sims and the
  // shared counters still exist, since a pipe may report to Callback until it is released.
  for (auto& s : sims) kst_ignore(qvSPIPE_Release(s->pipe), "the run is over");
  qvNET_Release(net);
  kst_ignore(qvWQ_Release(wq), "the run is over");
  // A joined server belongs to someone else and keeps running; its log is not read either.
  if (join.empty()) kst_ignore(pproc_Terminate(proc), "the run is over");
  // The server's own account: its exchange lines by status, and anything else it logged.
  if (join.empty()) {
    std::ifstream in(dir / "server.log");
    long ok200 = 0, otherStatus = 0, other = 0;
    std::string firstOther;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" exchange ") != std::string::npos && line.find("status=200") != std::string::npos) ++ok200;
      else if (line.find(" exchange ") != std::string::npos) ++otherStatus;
      else if (line.find(" registered ") == std::string::npos && line.find(" props ") == std::string::npos) ++other;
      // Keeps the first line that is neither a 200 exchange nor a registration or props line. An
      // exchange with another status qualifies too, so the line shown may come from that count and
      // not from the other lines.
      if (firstOther.empty() && line.find("status=200") == std::string::npos && line.find(" registered ") == std::string::npos &&
          line.find(" props ") == std::string::npos)
        firstOther = line;
    }
    std::printf("server log: %ld exchanges answered 200, %ld with another status, %ld other lines%s%s\n", ok200,
                otherStatus, other, firstOther.empty() ? "" : "; first: ", firstOther.c_str());
  }
  // Any value of the variable keeps the folder. In joined mode this is only the agents' folder;
  // the server's own stays untouched.
  if (std::getenv("KST_BENCH_KEEP")) std::printf("kept %s\n", dir.c_str());
  else fs::remove_all(dir);
  // Only failed exchanges make the exit code 1; dropped turns do not.
  return failed.load() == 0 ? 0 : 1;
}
