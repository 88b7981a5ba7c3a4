// The agent program and kstserver on loopback: the property reports of a check-in and of the
// regular contacts, and the server's copy against the agent's full property file. Each test
// has its own server folder, agent folder, registry, runtime directory and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "service/agent_e2e_test_util.h"
#include "platform/service.h"
#include "server/kstserver_test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sections and keys without regard to case, as the profile files treat them; values exact.
using IniMap = std::map<std::string, std::map<std::string, std::string>>;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

IniMap ParseIni(const std::string& text) {
  IniMap out;
  std::string section, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = Lower(line.substr(1, line.size() - 2));
      out[section];
    } else if (size_t eq = line.find('='); eq != std::string::npos && !section.empty()) {
      out[section][Lower(line.substr(0, eq))] = line.substr(eq + 1);
    }
  }
  return out;
}

// The first difference of two property texts, or "" when they hold the same keys and values.
std::string FirstDifference(const IniMap& agent, const IniMap& server) {
  for (const auto& [sec, keys] : agent) {
    auto s = server.find(sec);
    if (s == server.end()) return "section [" + sec + "] missing on the server";
    for (const auto& [k, v] : keys) {
      auto kv = s->second.find(k);
      if (kv == s->second.end()) return "[" + sec + "] " + k + " missing on the server";
      if (kv->second != v) return "[" + sec + "] " + k + ": agent " + v + ", server " + kv->second;
    }
    for (const auto& [k, v] : s->second)
      if (!keys.count(k)) return "[" + sec + "] " + k + " only on the server";
  }
  for (const auto& [sec, keys] : server)
    if (!agent.count(sec)) return "section [" + sec + "] only on the server";
  return "";
}

class PropsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc", "/service/agentres.so", "/tools/kstctl/kstctl"})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    char tmpl[] = "/tmp/kst-props-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    agent_ = root_ + "/agent";
    fs::create_directories(agent_);
    e2e_PointAgentAt(root_);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    unsetenv("NOTIFY_SOCKET");
    StartServer();
    fs::copy_file(bin_ + "/service/kstsvc", agent_ + "/kstsvc");
    fs::copy_file(bin_ + "/service/agentres.so", agent_ + "/agentres.so");
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    fs::copy_file(server_ + "/SiteInfo.ini", agent_ + "/SiteInfo.ini");
  }
  void TearDown() override {
    StopAgent();
    if (server_proc_.nPid && !server_proc_.bReaped) kst_ignore(pproc_Terminate(server_proc_), "tear-down");
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY", "LC_ALL"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 30000, &text, &code), KST_OK) << argv[0];
    if (out) *out = text;
    return code;
  }

  // A fresh server folder on a free loopback port.
  void StartServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string port = std::to_string(20000 + rng() % 20000);
      server_ = root_ + "/server" + std::to_string(attempt);
      ASSERT_EQ(Run({bin_ + "/server/kstserver", "init", server_, "--port", port}), 0);
      std::wstring cmd;
      ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(bin_ + "/server/kstserver"), L"run",
                                        text_Utf8ToWide(server_), L"--port", text_Utf8ToWide(port)},
                                       &cmd),
                KST_OK);
      PStartOptions o;
      o.bHidden = true;
      ASSERT_EQ(pproc_Start(cmd, o, &server_proc_), KST_OK);
      std::this_thread::sleep_for(300ms);
      if (pproc_Wait(server_proc_, 0) != KST_OK) return;  // still running: it serves
    }
    FAIL() << "kstserver did not start";
  }

  void StartAgent(int32_t nInterval) {
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary | std::ios::trunc)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=" << nInterval
        << "\r\nNetworkServerTimeout=5\r\n";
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

  std::string Guid() {
    std::string out;
    if (Run({bin_ + "/server/kstserver", "agents", server_}, &out) != 0) return "";
    return out.substr(0, out.find(' '));
  }
  // How many packages of the type the server counted from the agent.
  int Received(const std::string& type) {
    return kstservertest_Received(bin_ + "/server/kstserver", server_, guid_, type);
  }
  IniMap ServerCopy() { return ParseIni(ReadText(fs::path(server_) / "agents" / guid_ / "Props.ini")); }
  IniMap AgentFull() { return ParseIni(ReadText(fs::path(agent_) / "FullProps.ini")); }
  // The server's copy equals the agent's full file (a collection may be on its way: wait).
  void ExpectCopyEqualsAgent() {
    std::string diff;
    e2e_WaitFor([&] { return (diff = FirstDifference(AgentFull(), ServerCopy())).empty(); }, 15s);
    EXPECT_EQ(diff, "");
  }

  std::string bin_, root_, agent_, server_, guid_;
  PProcess server_proc_, agent_proc_;
};

TEST_F(PropsE2E, RegistrationThenIncrementalReportsThenAFullOneForAServerWithoutACopy) {
  StartAgent(3600);
  // First check-in: the key registration carries the full file; the version that follows
  // is the one the server holds, so it asks for nothing.
  ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
  ASSERT_TRUE(e2e_WaitFor([&] { return !(guid_ = Guid()).empty(); }, 20s)) << "the agent never registered";
  ASSERT_TRUE(e2e_WaitFor([&] { return Received("PropsVersion") > 0; }, 20s)) << "no PropsVersion";
  ExpectCopyEqualsAgent();
  IniMap copy = ServerCopy();
  EXPECT_EQ(copy["systeminfo"]["defaultlangid"], "English");
  EXPECT_FALSE(copy["systeminfo"]["computername"].empty());
  std::string listed;
  ASSERT_EQ(Run({bin_ + "/server/kstserver", "agents", server_}, &listed), 0);
  EXPECT_NE(listed.find(" computer=" + copy["systeminfo"]["computername"] + " platform=" +
                        copy["systeminfo"]["platformid"] + " props=" + copy["propsversion"]["version"]),
            std::string::npos)
      << listed;

  // A change the agent sees after a restart, the user's language; regular contacts from now:
  // each collects, sends its version, and the server asks for what it lacks.
  StopAgent();
  const std::string version1 = AgentFull()["propsversion"]["version"];
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  StartAgent(5);
  ASSERT_TRUE(e2e_WaitFor([&] { return Received("IncProps") > 0; }, 30s)) << "no IncProps";
  ExpectCopyEqualsAgent();
  copy = ServerCopy();
  EXPECT_EQ(copy["systeminfo"]["defaultlangid"], "German");
  EXPECT_NE(copy["propsversion"]["version"], version1);
  EXPECT_EQ(Received("FullProps"), 0);  // the server held the previous version

  // A collection after a connection takes the pipe's local address: loopback here.
  ASSERT_TRUE(e2e_WaitFor([&] { return Received("IncProps") > 1; }, 30s)) << "no second IncProps";
  ExpectCopyEqualsAgent();
  EXPECT_EQ(ServerCopy()["systeminfo"]["ipaddress"], "127.0.0.1");

  // A server that lost its copy names no version the agent knows: the full file follows.
  StopAgent();
  fs::remove(fs::path(server_) / "agents" / guid_ / "Props.ini");
  StartAgent(5);
  ASSERT_TRUE(e2e_WaitFor([&] { return Received("FullProps") > 0; }, 30s)) << "no FullProps";
  ExpectCopyEqualsAgent();
  std::string printed;
  ASSERT_EQ(Run({bin_ + "/server/kstserver", "props", server_, guid_}, &printed), 0);
  EXPECT_EQ(FirstDifference(ParseIni(printed), ServerCopy()), "");
}

}  // namespace
