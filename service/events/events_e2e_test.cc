// The agent program, kstevent and kstserver on loopback: a program's event reaches the server
// through the event trigger within seconds; an event written while the server is down survives
// a restart of the agent and arrives once; a burst of 10,000 events arrives whole, each once.
// Each test has its own server folder, agent folder, registry, runtime directory and logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/evtinf/evtinf.h"
#include "platform/process.h"
#include "platform/service.h"
#include "service/agent_e2e_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc", "/service/agentres.so", "/tools/kstctl/kstctl",
                          "/tools/kstevent/kstevent"})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    char tmpl[] = "/tmp/kst-events-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    agent_ = root_ + "/agent";
    fs::create_directories(agent_ + "/AgentDB/Policy");
    e2e_PointAgentAt(root_);
    unsetenv("NOTIFY_SOCKET");
    std::mt19937 rng(std::random_device{}());
    port_ = std::to_string(20000 + rng() % 20000);
    server_ = root_ + "/server";
    ASSERT_EQ(Run({bin_ + "/server/kstserver", "init", server_, "--port", port_}), 0);
    StartServer();
    fs::copy_file(bin_ + "/service/kstsvc", agent_ + "/kstsvc");
    fs::copy_file(bin_ + "/service/agentres.so", agent_ + "/agentres.so");
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    fs::copy_file(server_ + "/SiteInfo.ini", agent_ + "/SiteInfo.ini");
    // The merged policy the agent holds: its own part enables the event trigger.
    std::ofstream(agent_ + "/AgentDB/Policy/Policy.ini", std::ios::binary)
        << "[KSTAGENT1000\\Events]\r\nAgPlcyEnableEventTrigger=1\r\nAgPlcyMaxEventsPerTrigger=0\r\n"
           "AgPlcyEventTriggerDelayMins=0\r\n";
  }
  void TearDown() override {
    StopAgent();
    StopServer();
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 60000, &text, &code), KST_OK) << argv[0];
    if (out) *out = text;
    return code;
  }
  void StartServer() {
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(bin_ + "/server/kstserver"), L"run", text_Utf8ToWide(server_),
                                      L"--port", text_Utf8ToWide(port_)},
                                     &cmd),
              KST_OK);
    PStartOptions o;
    o.bHidden = true;
    ASSERT_EQ(pproc_Start(cmd, o, &server_proc_), KST_OK);
    std::this_thread::sleep_for(300ms);
    ASSERT_NE(pproc_Wait(server_proc_, 0), KST_OK) << "kstserver did not start on port " << port_;
  }
  void StopServer() {
    if (server_proc_.nPid && !server_proc_.bReaped) {
      kst_ignore(pproc_Terminate(server_proc_), "tear-down");
      kst_ignore(pproc_Wait(server_proc_, 10000), "tear-down");
    }
    server_proc_ = PProcess();
  }
  void StartAgent() {
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary | std::ios::trunc)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\n"
           "NetworkServerTimeout=5\r\n";
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    o.workingDirectory = agent_;
    ASSERT_EQ(pproc_Start(cmd, o, &agent_proc_), KST_OK);
    ASSERT_TRUE(e2e_WaitFor([&] { return Run({Kstctl(), "status"}) == 0; }, 15s)) << "the agent did not start";
  }
  void StopAgent() {
    if (!agent_proc_.nPid || agent_proc_.bReaped) return;
    (void)Run({Kstctl(), "stop"});
    if (pproc_Wait(agent_proc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agent_proc_), "tear-down");
    agent_proc_ = PProcess();
  }
  std::string Kstctl() const { return bin_ + "/tools/kstctl/kstctl"; }
  // The registered agent, after a first check-in.
  void Register() {
    ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
    ASSERT_TRUE(e2e_WaitFor([&] {
      std::string out;
      return Run({bin_ + "/server/kstserver", "agents", server_}, &out) == 0 && !out.empty();
    }, 20s)) << "the agent never registered";
  }
  // The events the server lists, one line each.
  std::vector<std::string> Events() {
    std::string out;
    if (Run({bin_ + "/server/kstserver", "events", server_}, &out) != 0) return {};
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    return lines;
  }
  size_t EventFilesLeft() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& d : fs::directory_iterator(agent_ + "/AgentDB/Event", ec)) n += d.path().extension() != ".tmp";
    return n;
  }
  int Kstevent(const std::string& text) {
    return Run({bin_ + "/tools/kstevent/kstevent", "--id", "4100", "--severity", "2", "--text", text, "--params",
                "from a script", "--agent-dir", agent_});
  }

  std::string bin_, root_, agent_, server_, port_;
  PProcess server_proc_, agent_proc_;
};

TEST_F(EventsE2E, AProgramsEventReachesTheServerWithinSecondsThroughTheTrigger) {
  StartAgent();
  Register();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Kstevent("backup finished"), 0);
  ASSERT_TRUE(e2e_WaitFor([&] { return Events().size() == 1; }, 5s)) << "the event did not arrive within 5 s";
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string line = Events()[0];
  EXPECT_NE(line.find(" id=4100 severity=2 crc=ok text=backup finished"), std::string::npos) << line;
  EXPECT_TRUE(e2e_WaitFor([&] { return EventFilesLeft() == 0; }, 5s)) << "the sent file stays";
  std::printf("event at the server after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(EventsE2E, AnEventWrittenDuringAnOutageSurvivesARestartAndArrivesOnce) {
  StartAgent();
  Register();
  StopServer();
  ASSERT_EQ(Kstevent("written while the server is down"), 0);
  // The trigger packs it (the file is marked sent) and the exchange fails: it stays queued.
  ASSERT_TRUE(e2e_WaitFor([&] {
    std::ifstream f(agent_ + "/AgentDB/Event/" + fs::directory_iterator(agent_ + "/AgentDB/Event")->path().filename().string(),
                    std::ios::binary);
    std::string b(std::istreambuf_iterator<char>(f), {});
    return b.size() > 2 && b[0] == '\xFF' && b[1] == '\xFE';
  }, 10s)) << "the trigger never collected the file";
  StopAgent();
  ASSERT_EQ(EventFilesLeft(), 1u) << "the stop keeps the queued event file";
  StartServer();
  StartAgent();
  // A contact that takes the event files along (the tray's "send properties").
  ASSERT_EQ(Run({Kstctl(), "send-props"}), 0);
  ASSERT_TRUE(e2e_WaitFor([&] { return Events().size() == 1; }, 20s)) << "the recovered event did not arrive";
  EXPECT_TRUE(e2e_WaitFor([&] { return EventFilesLeft() == 0; }, 10s));
  ASSERT_EQ(Run({Kstctl(), "send-props"}), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_NE(Events()[0].find("crc=ok text=written while the server is down"), std::string::npos);
}

TEST_F(EventsE2E, TenThousandEventsInABurstAllArriveEachOnce) {
  StartAgent();
  Register();
#ifdef __SANITIZE_ADDRESS__
  // A sanitized agent takes seconds per package; the burst there checks the same rules on
  // fewer packages (each package still carries its 99 files).
  constexpr int kBurst = 1500;
#else
  constexpr int kBurst = 10000;
#endif
  const std::wstring dir = text_Utf8ToWide(agent_);
  for (int i = 0; i < kBurst; ++i) {
    const std::wstring text = L"burst " + std::to_wstring(i);
    ASSERT_EQ(evtinf_ReportEvent(dir, L"", 5000, 1, text.c_str(), L"", nullptr), KST_OK) << i;
  }
  ASSERT_TRUE(e2e_WaitFor([&] { return Events().size() >= size_t(kBurst); }, 400s))
      << "only " << Events().size() << " arrived";
  std::map<std::string, int> seen;
  for (const std::string& l : Events()) {
    const size_t t = l.find("text=burst ");
    ASSERT_NE(t, std::string::npos) << l;
    EXPECT_NE(l.find("crc=ok"), std::string::npos) << l;
    ++seen[l.substr(t)];
  }
  EXPECT_EQ(seen.size(), size_t(kBurst));
  for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
  EXPECT_TRUE(e2e_WaitFor([&] { return EventFilesLeft() == 0; }, 10s));
}

}  // namespace
