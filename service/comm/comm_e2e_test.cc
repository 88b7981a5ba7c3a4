// The agent's communication modules in this process against kstserver on loopback: the real
// pipe, keys, queue, callback and schedule, each test with its own server and agent folders.
#include <algorithm>
#include <chrono>
#include <thread>

#include "libs/comn/profile.h"
#include "libs/http/qvhttp32.h"
#include "libs/spipe/spipe.h"
#include "platform/process.h"
#include "server/kstserver_test_process.h"
#include "service/comm/asspipe_exchange.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_pipe.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/comm_test_env.h"
#include "service/comm/connect_proxy_test_util.h"
#include "service/comm/free_port_test_util.h"
#include "service/comm/http_listener.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommE2E : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    exe_ = std::string(bin) + "/server/kstserver";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    server_ = Path("server");
    guid = L"{5A1B2C3D-0000-4000-8000-00000000000" + std::to_wstring(std::random_device()() % 10) + L"}";
    hSpipe = nullptr;
    nCommInterval = 3600;
    CommContext c = comm_Ctx();
    c.pfnSendAndReceive = [](void* pipe, uint32_t flags) {
      return qvSPIPE_SendAndReceive(static_cast<QvSpipe*>(pipe), flags);
    };
    c.pfnSleep = [](int32_t) { std::this_thread::sleep_for(10ms); };
    c.hooks.pfnWriteIdentityEvent = [] { return KST_OK; };  // stands in for the event writer
    c.hooks.pfnPackageResponse = [this](SpkgPackage*) {
      ++packageResponses;
      return KST_OK;
    };
    c.hooks.pfnAnswerPropsRequest = [this](std::wstring_view v) {
      std::lock_guard<std::mutex> g(logMu);
      propsRequests.emplace_back(v);
      return KST_OK;
    };
    comm_SetContext(c);
    ASSERT_EQ(Verb({"init", server_}), 0u);
  }
  void TearDown() override {
    // The service's order: the listener stops, the pipe goes, then the listener.
    http_StopForShutdown();
    kst_ignore(qvSPIPE_Release(static_cast<QvSpipe*>(hSpipe)), "tear-down");
    http_Release();
    StopServer();
    qvNET_Release(static_cast<QvNet*>(hNet));
    kst_ignore(qvWQ_Release(hWorkQueue), "tear-down");
    g_bHttpStarted = 0;
    CommTestEnv::TearDown();
  }

  uint32_t Verb(const std::vector<std::string>& args) { return kstservertest_Run(exe_, args); }

  // Serves on a free port (the same one again after a restart) with the given run arguments.
  void StartServer(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(kstservertest_Start(exe_, server_, extra, {}, true, &port_, &proc_))
        << "kstserver did not start";
  }
  void StopServer() {
    if (proc_.nPid) kst_ignore(pproc_Terminate(proc_), "tear-down");
    proc_ = PProcess();
  }
  void RestartServer(const std::vector<std::string>& extra = {}) {
    StopServer();
    const uint16_t keep = port_;
    std::vector<std::wstring> w{text_Utf8ToWide(exe_), L"run", text_Utf8ToWide(server_), L"--port",
                                std::to_wstring(keep)};
    for (const auto& a : extra) w.push_back(text_Utf8ToWide(a));
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine(w, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    for (int i = 0; i < 50; ++i) {  // the old socket may linger a moment
      ASSERT_EQ(pproc_Start(cmd, o, &proc_), KST_OK);
      if (kstservertest_WaitListening(proc_, keep)) return;
      kst_ignore(pproc_Terminate(proc_), "not listening: the next try");
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "kstserver did not restart on its port";
  }

  std::string SiteText(int32_t agentHttpPort) const {
    return "[SiteInfo]\nDefaultSite=S\nVersion=1\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
           std::to_string(port_) + "\nAgentHttpPort=" + std::to_string(agentHttpPort) + "\n";
  }

  // The agent's first start in its folder: keys from the installation's server key, the
  // work queue, the network object, the listener and the pipe.
  // `keyFrom`: the server folder whose srpubkey.bin the installation pins.
  // `agentIni`: the text of Agent.ini; `bReload`: the network settings are also given again
  // as the tray's reload would.
  void StartAgent(int32_t agentHttpPort = 8081, std::string keyFrom = {},
                  const std::string& agentIni = kAgentIni, bool bReload = true) {
    if (keyFrom.empty()) keyFrom = server_;
    fs::copy_file(keyFrom + "/srpubkey.bin", Path("srpubkey.bin"), fs::copy_options::overwrite_existing);
    WriteFile("SiteInfo.ini", SiteText(agentHttpPort));
    WriteFile("Agent.ini", agentIni);
    WriteFile("FullProps.ini", "[PropsVersion]\r\nVersion=20260101000000\r\n[SystemInfo]\r\nCPU=x86\r\n");
    ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
    ASSERT_EQ(agent_CreateWorkQueue(), KST_OK);
    ASSERT_EQ(agent_CreateNet(), KST_OK);
    http_Create();
    ASSERT_EQ(asspipe_Init(), KST_OK);
    if (bReload) asspipe_ReloadAgentConfig();
  }
  static constexpr const char* kAgentIni = "[Network]\nNetworkServerTimeout=5\n";

  // One regular contact and whatever it sends at once after it; true when it ended in time.
  bool Contact(int force = 0) {
    size_t before;
    {
      std::lock_guard<std::mutex> g(logMu);
      before = info.size();
    }
    if (kst_failed(asspipe_Communicate(hSpipe, 1, force, 1)) && !force) return false;
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard<std::mutex> g(logMu);
      // The end of a chain: the next retry or the next contact is announced.
      for (size_t k = before; k < info.size(); ++k)
        if ((info[k].nMessage == 0x1D || info[k].nMessage == 0x1E) && !bBusy.load()) return true;
    }
    return false;
  }

  std::vector<std::wstring> SentTypes() {
    std::lock_guard<std::mutex> g(logMu);
    std::vector<std::wstring> out;
    for (const auto& l : info)
      if (l.nMessage == 0x0E) out.push_back(l.text);
    return out;
  }
  std::string AgentFolder() const { return server_ + "/agents/" + text_WideToUtf8(guid); }
  // TransactionGUID of the agent's last package of the type, from the server's files.
  std::string ReceivedInfo(const std::string& type, const std::string& name) {
    std::string value;
    for (const auto& e : fs::directory_iterator(AgentFolder() + "/received")) {
      const std::string n = e.path().filename().string();
      if (n.size() < type.size() || n.compare(n.size() - type.size(), type.size(), type) != 0) continue;
      std::string text = ReadFile((e.path() / "info.ini").string());
      size_t p = text.find(name + "=");
      if (p != std::string::npos) value = text.substr(p + name.size() + 1, text.find('\r', p) - p - name.size() - 1);
    }
    return value;
  }
  int CountLogged(uint32_t n) {
    std::lock_guard<std::mutex> g(logMu);
    int c = 0;
    for (const auto& l : info) c += l.nMessage == n;
    return c;
  }

  std::string exe_, server_;
  uint16_t port_ = 0;
  PProcess proc_;
  std::atomic<int> packageResponses{0};
  std::vector<std::wstring> propsRequests;
};

TEST_F(CommE2E, FirstStartRegistersTheKeyBeforeAnythingElse) {
  StartServer();
  StartAgent();
  ASSERT_EQ(TestQueuePackageRequest(L"PROD0001.pkg"), KST_OK);
  ASSERT_EQ(TestQueuePropsVersion(L"20260101000000"), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(SentTypes(), (std::vector<std::wstring>{L"AgentPubKey", L"PackageRequest", L"PropsVersion"}));
  EXPECT_TRUE(QueueTypes().empty());
  EXPECT_EQ(ReadFile(AgentFolder() + "/agpubkey.bin"), ReadFile(Path("agpubkey.bin")));
  // The server holds the properties of the registration; the same version asks for nothing.
  EXPECT_EQ(Verb({"props", server_, text_WideToUtf8(guid)}), 0u);
  EXPECT_NE(ReadFile(AgentFolder() + "/Props.ini").find("CPU=x86"), std::string::npos);
  EXPECT_TRUE(propsRequests.empty());
  EXPECT_EQ(tNextComm.load(), now + 3600);
}

// A registration that did not get through survives a stop: the next start sends the key
// again, and once the server has taken it nothing is pending any more.
TEST_F(CommE2E, RegistrationStoppedBeforeTheFirstContactIsMadeAtTheNextStart) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  asspipe_DiscardQueues();  // the agent stops before its first contact
  ASSERT_TRUE(asspipe_IsRegistrationPending());

  ASSERT_EQ(asspipe_ResumeRegistration(), KST_OK);  // the next start
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"AgentPubKey"});
  ASSERT_TRUE(Contact());
  EXPECT_FALSE(asspipe_IsRegistrationPending());
  EXPECT_EQ(ReadFile(AgentFolder() + "/agpubkey.bin"), ReadFile(Path("agpubkey.bin")));
  ASSERT_EQ(asspipe_ResumeRegistration(), KST_OK);  // a later start queues nothing
  EXPECT_TRUE(QueueTypes().empty());
  ASSERT_EQ(TestQueuePropsVersion(L"20260101000000"), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_TRUE(QueueTypes().empty());
  EXPECT_EQ(kstservertest_Received(exe_, server_, text_WideToUtf8(guid), "PropsVersion"), 1);
}

// A server restored from a copy older than the agent's registration refuses it as unknown:
// the package is kept, the key goes again at once, and the package follows.
TEST_F(CommE2E, ServerThatForgotTheAgentGetsItsKeyAgainAndThePackageAfter) {
  const std::string older = Path("server-copy");
  fs::copy(server_, older, fs::copy_options::recursive);
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  ASSERT_TRUE(fs::exists(AgentFolder()));
  StopServer();
  fs::remove_all(server_);
  fs::rename(older, server_);
  RestartServer();
  ASSERT_FALSE(fs::exists(AgentFolder()));

  ASSERT_EQ(TestQueuePackageRequest(L"PROD0001.pkg"), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_TRUE(QueueTypes().empty());
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_FALSE(asspipe_IsRegistrationPending());
  EXPECT_EQ(ReadFile(AgentFolder() + "/agpubkey.bin"), ReadFile(Path("agpubkey.bin")));
  EXPECT_EQ(kstservertest_Received(exe_, server_, text_WideToUtf8(guid), "PackageRequest"), 1);
  const auto sent = SentTypes();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), L"PackageRequest"), 2);  // refused, then taken
}

TEST_F(CommE2E, OnlyWhatSurvivesTheDuplicateRulesReachesTheServer) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  ASSERT_EQ(TestQueuePropsVersion(L"1"), KST_OK);
  ASSERT_EQ(TestQueuePropsReport(L"FullProps", "[PropsVersion]\nVersion=2\n[SystemInfo]\nCPU=arm\n"), KST_OK);
  EXPECT_LT(TestQueuePropsReport(L"IncProps", "[SystemInfo]\nCPU=mips\n"), 0);
  EXPECT_LT(TestQueuePropsReport(L"UpdateProps", "[SystemInfo]\nCPU=mips\n"), 0);
  EXPECT_EQ(QueueTypes(), std::vector<std::wstring>{L"FullProps"});
  ASSERT_TRUE(Contact());
  ASSERT_EQ(TestQueuePropsReport(L"UpdateProps", "[SystemInfo]\nRAM=8\n[Gone]\n##Delete##=1\n"), KST_OK);
  ASSERT_TRUE(Contact());
  const std::string props = ReadFile(AgentFolder() + "/Props.ini");
  EXPECT_NE(props.find("CPU=arm\r\nRAM=8"), std::string::npos) << props;
  EXPECT_EQ(props.find("mips"), std::string::npos);
  EXPECT_EQ(kstservertest_Received(exe_, server_, text_WideToUtf8(guid), "PropsVersion"), 0);  // never sent
}

TEST_F(CommE2E, AnAnswerIsTakenOnceAndAStrangerIsRefused) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_EQ(TestQueuePackageRequest(L"PROD0001.pkg"), KST_OK);
  ASSERT_TRUE(Contact());
  const std::string tx = ReceivedInfo("PackageRequest", "TransactionGUID");
  ASSERT_FALSE(tx.empty());
  const std::string g = text_WideToUtf8(guid);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Verb({"send", server_, g, "PackageResponse", "--info", "TransactionGUID=" + tx}), 0u);
  ASSERT_EQ(Verb({"send", server_, g, "PackageResponse", "--info", "TransactionGUID={00000000-0000-0000-0000-000000000000}"}), 0u);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(packageResponses.load(), 1);
  EXPECT_EQ(CountLogged(0x15), 2);
}

TEST_F(CommE2E, ServerRequestsAcceptedWithoutATransaction) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  const std::string g = text_WideToUtf8(guid);
  // A version the server does not hold makes it ask for the properties.
  ASSERT_EQ(TestQueuePropsVersion(L"20260202000000"), KST_OK);
  ASSERT_EQ(Verb({"send", server_, g, "RequestPublicKey"}), 0u);
  ASSERT_EQ(Verb({"send", server_, g, "AgentPing", "--info", "AgentPingRandInterval=0"}), 0u);
  fs::create_directories(server_ + "/repository");
  std::ofstream(server_ + "/repository/EvtFiltr.ini") << "[Filter]\nLevel=2\n";
  ASSERT_EQ(Verb({"publish", server_}), 0u);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(propsRequests, std::vector<std::wstring>{L"20260101000000"});
  EXPECT_EQ(ReadFile(Path("EvtFiltr.ini")), "[Filter]\nLevel=2\n");
  EXPECT_EQ(CountLogged(0x15), 0);
  EXPECT_EQ(CountLogged(0x16), 4);
  // The ping brought the contact to "now"; the end of the exchange then went back to the
  // replaced time, which lies more than half an interval ahead.
  {
    std::lock_guard<std::mutex> g2(logMu);
    bool ping = false;
    for (const auto& l : info) ping |= l.nMessage == 0x5F && l.value == 0;
    EXPECT_TRUE(ping);
  }
  EXPECT_EQ(tNextComm.load(), now + 3600);
  // The key was queued again at the server's request and sent at once after that exchange.
  const auto sent = SentTypes();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), L"AgentPubKey"), 2);
  // The repository goes out once per publication.
  ASSERT_TRUE(Contact());
  EXPECT_EQ(CountLogged(0x88), 1);
}

TEST_F(CommE2E, EveryResultOfTheClosedConnection) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  const struct {
    const char* mode;
    std::vector<std::wstring> queueAfter;
    int32_t armed;
    int32_t identityBit;
  } cases[] = {
      {"refuse", {L"PackageRequest"}, 1, 0},
      {"drop", {L"PackageRequest"}, 1, 0},
      {"outage", {L"PackageRequest"}, 1, 0},
      // Kept: the server refused the agent, so the key went again (and was refused too).
      {"identity", {L"AgentPubKey", L"PackageRequest"}, 1, ASSPIPE_EVENT_2208_BIT},
      {"none", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string mode = c.mode;
    if (mode == "outage") StopServer();
    else if (mode == "none") RestartServer();
    else RestartServer({"--fail-mode", mode});
    asspipe_DiscardQueues();
    ASSERT_EQ(TestQueuePackageRequest(L"PROD0001.pkg"), KST_OK);
    randValue = COMM_RAND_MAX;
    ASSERT_TRUE(Contact());
    EXPECT_EQ(QueueTypes(), c.queueAfter);
    EXPECT_EQ(bRetryArmed.load(), c.armed);
    if (c.armed) {
      EXPECT_EQ(comm_State().tNextRetry.load(), now + 938);  // the first retry, drawn at the start
    }
    EXPECT_EQ(qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, WPath("history.log").c_str()) &
                  ASSPIPE_EVENT_2208_BIT,
              c.identityBit | (mode == "none" ? ASSPIPE_EVENT_2208_BIT : 0));
  }
}

// A server that does not show the pinned key (a TLS-inspecting proxy, a wrong srpubkey.bin)
// is a failed contact: the queue stays, the retries take over, the error log says why.
TEST_F(CommE2E, ServerWithoutThePinnedKeyIsAFailedContactThatKeepsTheQueue) {
  StartServer();
  ASSERT_EQ(Verb({"init", Path("other-server")}), 0u);
  StartAgent(8081, Path("other-server"));
  ASSERT_EQ(TestQueuePackageRequest(L"PROD0001.pkg"), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"PackageRequest"}));
  EXPECT_EQ(bRetryArmed.load(), 1);
  EXPECT_TRUE(Logged(0x19));  // the failed-contact line, not the refusal's
  const std::string errors = ReadFile(Path("logs") + "/" + LOG_ERROR_FILE);
  EXPECT_NE(errors.find("did not show the pinned key"), std::string::npos) << errors;
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, WPath("history.log").c_str()) &
                ASSPIPE_EVENT_2208_BIT,
            0);
}

// Agent.ini's network settings hold from the first contact after a start, without a reload:
// a proxy that is not there keeps the agent from its server, unless the server is bypassed.
TEST_F(CommE2E, AgentIniProxyHoldsFromTheFirstContact) {
  const int32_t deadProxy = test_FreePort();
  ASSERT_GT(deadProxy, 0);
  const std::string proxy = "[Network]\nNetworkServerTimeout=5\nProxyServer=http://127.0.0.1:" +
                            std::to_string(deadProxy) + "\n";
  StartServer();
  StartAgent(8081, {}, proxy, false);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(bRetryArmed.load(), 1);
  EXPECT_TRUE(Logged(0x19));  // a failed contact
  EXPECT_FALSE(fs::exists(AgentFolder()));

  // The same start with the server on the bypass list reaches it directly.
  kst_ignore(qvSPIPE_Release(static_cast<QvSpipe*>(hSpipe)), "replaced by a new start");
  hSpipe = nullptr;
  WriteFile("Agent.ini", proxy + "ProxyBypass=127.0.0.1\n");
  ASSERT_EQ(asspipe_Init(), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_TRUE(fs::exists(AgentFolder()));
}

// A real proxy in Agent.ini before the first start carries the first contact: it was asked to
// CONNECT to the server's address and port, relayed the server's answers, and the
// registration arrived.
TEST_F(CommE2E, AgentIniProxyCarriesTheFirstContact) {
  ConnectProxy proxy;
  ASSERT_GT(proxy.Port(), 0);
  StartServer();
  StartAgent(8081, {}, "[Network]\nNetworkServerTimeout=5\nProxyServer=http://127.0.0.1:" +
                           std::to_string(proxy.Port()) + "\n", false);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_TRUE(fs::exists(AgentFolder() + "/agpubkey.bin"));
  const std::vector<std::string> targets = proxy.Targets();
  ASSERT_FALSE(targets.empty()) << "the contact did not go through the proxy";
  EXPECT_EQ(targets.front(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_GT(proxy.BytesFromTargets(), 0u);
}

TEST_F(CommE2E, RetryAfterAnOutageRecovers) {
  StartServer();
  StartAgent();
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  StopServer();
  randValue = 0;
  ASSERT_TRUE(Contact());
  ASSERT_EQ(bRetryArmed.load(), 1);
  RestartServer();
  asspipe_CheckRetry(hSpipe);  // due at once with a random part of 0
  for (int i = 0; i < 200 && !QueueTypes().empty(); ++i) std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 200 && bBusy.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(QueueTypes().empty());
  EXPECT_EQ(bRetryArmed.load(), 0);
  EXPECT_EQ(nRetryCount.load(), 1);
  EXPECT_TRUE(fs::exists(AgentFolder() + "/agpubkey.bin"));
}

TEST_F(CommE2E, ServerPingThroughTheListenerBringsTheContactToNow) {
  const int32_t httpPort = test_FreePort();
  ASSERT_GT(httpPort, 0);
  StartServer();
  StartAgent(httpPort);
  ASSERT_EQ(http_Start(), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());  // the server learns the agent's address
  std::ofstream(server_ + "/SiteInfo.ini", std::ios::trunc) << SiteText(httpPort);
  tNextComm = now + 3000;
  ASSERT_EQ(Verb({"ping", server_, text_WideToUtf8(guid), "--within", "0"}), 0u);
  for (int i = 0; i < 100 && !bCommBroughtForward.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bCommBroughtForward.load(), 1);
  EXPECT_EQ(tNextComm.load(), now.load());
  EXPECT_EQ(comm_State().tCommReplaced.load(), now + 3000);
}

TEST_F(CommE2E, NewSiteFileRestartsTheListenerOnlyForAnotherPort) {
  const std::vector<int32_t> ports = test_FreePorts(2);
  const int32_t p1 = ports[0], p2 = ports[1];
  ASSERT_TRUE(p1 > 0 && p2 > 0 && p1 != p2);
  StartServer();
  StartAgent(p1);
  ASSERT_EQ(http_Start(), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_TRUE(Contact());
  auto starts = [this] {
    std::string trace = ReadFile(Path("logs/trace.log"));
    size_t n = 0;
    for (size_t p = 0; (p = trace.find("HTTP server started on port", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  ASSERT_EQ(starts(), 1u);
  fs::create_directories(server_ + "/repository");
  for (int32_t port : {p1, p2}) {
    SCOPED_TRACE(port);
    std::ofstream(server_ + "/repository/SiteInfo.ini", std::ios::trunc) << SiteText(port);
    ASSERT_EQ(Verb({"publish", server_}), 0u);
    ASSERT_TRUE(Contact());
    EXPECT_EQ(ReadFile(Path("SiteInfo.ini")), SiteText(port));
    uint16_t bound = 0;
    ASSERT_EQ(qvhttp_GetBoundPort(hHttpServer, &bound), KST_OK);
    EXPECT_EQ(bound, port);
  }
  EXPECT_EQ(starts(), 2u);  // the same port did not restart it, the new one did
}

}  // namespace
