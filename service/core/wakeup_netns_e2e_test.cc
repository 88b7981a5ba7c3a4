// A server wakes an agent on another machine: kstserver runs in one network namespace, the
// agent program in another, joined by a veth pair of their own (two private addresses that
// exist nowhere else). The agent's listener binds the address it uses toward its server, so
// `kstserver ping` from the server's namespace reaches it and brings its contact forward.
// Needs root and `ip`; without them the test says so and skips. The namespaces go at the end
// whatever happened.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/service.h"
#include "service/agent_e2e_test_util.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two ends of the pair; no other interface in either namespace has an address.
constexpr const char* kServerAddress = "10.231.0.1";
constexpr const char* kAgentAddress = "10.231.0.2";
constexpr uint16_t kServerPort = 8443;   // fresh namespaces: every port is free
constexpr uint16_t kAgentHttpPort = 8081;

std::string FindIp() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (fs::exists(p)) return p;
  return {};
}

class WakeUpAcrossNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc" KST_TEST_EXE, "/service/agentres" KST_TEST_DLL, "/tools/kstctl/kstctl" KST_TEST_EXE})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    ip_ = FindIp();
    if (ip_.empty()) GTEST_SKIP() << "no `ip` program (iproute2): network namespaces cannot be made here";
    // Two runs at once (the shuffled pass beside the single cases) take names of their own.
    std::mt19937 rng(std::random_device{}());
    std::ostringstream tag;
    tag << std::hex << (rng() & 0xFFFFFF);
    nsServer_ = "kst-srv-" + tag.str();
    nsAgent_ = "kst-agt-" + tag.str();
    const std::string vServer = "kvs" + tag.str(), vAgent = "kva" + tag.str();
    if (Ip({"netns", "add", nsServer_}) != 0)
      GTEST_SKIP() << "`ip netns add` failed (not root, or no namespaces here): skipped";
    bServerNs_ = true;
    ASSERT_EQ(Ip({"netns", "add", nsAgent_}), 0);
    bAgentNs_ = true;
    // The pair is made inside the agent's namespace with its peer in the server's: the host's
    // own namespace never sees it.
    if (Ip({"-n", nsAgent_, "link", "add", vAgent, "type", "veth", "peer", "name", vServer, "netns", nsServer_}) != 0)
      GTEST_SKIP() << "no veth pair can be made here: skipped";
    for (const auto& [ns, dev, addr] : {std::tuple{nsServer_, vServer, kServerAddress},
                                        std::tuple{nsAgent_, vAgent, kAgentAddress}}) {
      ASSERT_EQ(Ip({"-n", ns, "addr", "add", std::string(addr) + "/30", "dev", dev}), 0);
      ASSERT_EQ(Ip({"-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(Ip({"-n", ns, "link", "set", "lo", "up"}), 0);
    }

    root_ = test_MakeTempDir("kst-netns-e2e-");
    ASSERT_FALSE(root_.empty());
    agent_ = root_ + "/agent";
    server_ = root_ + "/server";
    fs::create_directories(agent_);
    e2e_PointAgentAt(root_);
    test_UnsetEnv("NOTIFY_SOCKET");
    ASSERT_EQ(Run({bin_ + "/server/kstserver", "init", server_, "--port", std::to_string(kServerPort)}), 0);
    fs::copy_file(bin_ + "/service/kstsvc" KST_TEST_EXE, agent_ + "/kstsvc");
    fs::copy_file(bin_ + "/service/agentres" KST_TEST_DLL, agent_ + "/agentres" KST_TEST_DLL);
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    std::ofstream(agent_ + "/SiteInfo.ini", std::ios::binary)
        << "[SiteInfo]\r\nDefaultSite=Net\r\nVersion=1\r\n[Net]\r\nMasterSiteServer=S\r\n[S]\r\nAddress="
        << kServerAddress << "\r\nHttpsPort=" << kServerPort << "\r\nAgentHttpPort=" << kAgentHttpPort << "\r\n";
    // No listener address is set: the agent binds the one it uses toward its server.
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\n"
           "NetworkServerTimeout=5\r\nbEnableAgentPing=1\r\n";
  }

  void TearDown() override {
    if (agentProc_.nPid && !agentProc_.bReaped) {
      Kstctl({"stop"});  // the wait below decides
      if (pproc_Wait(agentProc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agentProc_), "test clean-up");
    }
    if (serverProc_.nPid && !serverProc_.bReaped) kst_ignore(pproc_Terminate(serverProc_), "test clean-up");
    // Deleting a namespace takes its end of the pair with it, and so the pair.
    if (bAgentNs_) {
      EXPECT_EQ(Ip({"netns", "del", nsAgent_}), 0) << nsAgent_;
    }
    if (bServerNs_) {
      EXPECT_EQ(Ip({"netns", "del", nsServer_}), 0) << nsServer_;
    }
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY"})
      test_UnsetEnv(v);
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  static int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    if (psvc_RunCapture(argv, 90000, &text, &code) != KST_OK) return -1;
    if (out) *out = text;
    return code;
  }
  int Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), ip_);
    return Run(args);
  }
  int Kstctl(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv = {bin_ + "/tools/kstctl/kstctl" KST_TEST_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, out);
  }
  // One value of `kstctl status --json` ("key": value), empty when it is not there.
  std::string Status(const std::string& key) const {
    std::string out;
    Kstctl({"status", "--json"}, &out);
    const std::string k = "\"" + key + "\":";
    size_t at = out.find(k);
    if (at == std::string::npos) return {};
    at += k.size();
    while (at < out.size() && out[at] == ' ') ++at;
    if (at < out.size() && out[at] == '"') return out.substr(at + 1, out.find('"', at + 1) - at - 1);
    return out.substr(at, out.find_first_of(",}", at) - at);
  }
  // Starts `prog args...` inside namespace `ns` (ip netns exec replaces itself with prog).
  void StartIn(const std::string& ns, const std::vector<std::string>& prog, const std::string& cwd, PProcess* p) {
    std::vector<std::wstring> w{text_Utf8ToWide(ip_), L"netns", L"exec", text_Utf8ToWide(ns)};
    for (const auto& a : prog) w.push_back(text_Utf8ToWide(a));
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine(w, &cmd), KST_OK);
    PStartOptions o;
    o.bHidden = true;
    if (!cwd.empty()) o.workingDirectory = cwd;
    ASSERT_EQ(pproc_Start(cmd, o, p), KST_OK);
  }

  std::string bin_, ip_, nsServer_, nsAgent_, root_, agent_, server_;
  bool bServerNs_ = false, bAgentNs_ = false;
  PProcess serverProc_, agentProc_;
};

TEST_F(WakeUpAcrossNamespaces, ServerPingFromItsNamespaceBringsTheAgentsContactForward) {
  StartIn(nsServer_, {bin_ + "/server/kstserver", "run", server_, "--address", kServerAddress}, "", &serverProc_);
  StartIn(nsAgent_, {agent_ + "/kstsvc", "-runasexe"}, agent_, &agentProc_);
  ASSERT_TRUE(e2e_WaitFor([&] { return Kstctl({"status"}) == 0; }, 15s)) << "the agent did not start";
  ASSERT_EQ(pproc_Wait(serverProc_, 0), KST_E_TIMEOUT) << "kstserver ended: it could not serve " << kServerAddress;

  // The first contact registers the agent; the server notes the address it came from.
  std::string out;
  ASSERT_EQ(Kstctl({"checkin", "--wait", "--timeout", "60"}, &out), 0) << out;
  const std::string guid = Status("guid");
  ASSERT_FALSE(guid.empty());
  // Nothing else would make a contact in the next half minute: no retry is armed, the
  // contacts that followed the registration are over (the count holds for two seconds), and
  // the planned one (a new agent's first is a random delay) is at least 30 s away, or has
  // passed and planned the next an interval later.
  std::string contacts;
  long long nextBefore = 0;
  ASSERT_TRUE(e2e_WaitFor([&] {
    const std::string c = Status("contacts");
    if (c != contacts) {
      contacts = c;
      return false;
    }
    std::this_thread::sleep_for(2s);
    nextBefore = std::stoll(Status("nextcomm"));
    return Status("contacts") == contacts && Status("retryarmed") == "0" &&
           nextBefore >= static_cast<long long>(std::time(nullptr)) + 30;
  }, 90s)) << "the agent did not settle: contacts=" << Status("contacts");
  const long long lastBefore = std::stoll(Status("lastcontact"));
  std::this_thread::sleep_for(1100ms);  // a contact after the ping has a later second

  // From the server's namespace, the only way to the agent is the pair's far end.
  ASSERT_EQ(Run({ip_, "netns", "exec", nsServer_, bin_ + "/server/kstserver", "ping", server_, guid, "--within", "0"}, &out), 0)
      << out;
  EXPECT_NE(out.find(std::string("http://") + kAgentAddress + ":"), std::string::npos) << out;
  EXPECT_TRUE(e2e_WaitFor([&] { return std::stoll(Status("contacts")) > std::stoll(contacts); }, 20s))
      << "the ping did not bring a contact: contacts=" << Status("contacts");
  const long long lastAfter = std::stoll(Status("lastcontact"));
  EXPECT_GT(lastAfter, lastBefore);
  EXPECT_LT(lastAfter, nextBefore) << "that was the planned contact, not one brought forward";
  EXPECT_EQ(Status("lastresulttext"), "ok");
}

}  // namespace
