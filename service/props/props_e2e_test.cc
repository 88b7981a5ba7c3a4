// The agent program and kstserver on loopback: the property reports of a check-in and of the
// regular contacts, and the server's copy against the agent's full property file. Each test
// has its own server folder, agent folder, registry, runtime directory and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "server/kstserver_test_process.h"
#include "service/agent_e2e_test_util.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sections and keys without regard to case, as the profile files treat them; values exact.
using IniMap = std::map<std::string, std::map<std::string, std::string>>;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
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

class PropsE2E : public AgentE2E {
 protected:
  void SetUp() override {
    test_SetEnv("LC_ALL", "en_US.UTF-8");
    AgentE2E::SetUp();
  }
  void TearDown() override {
    AgentE2E::TearDown();
    test_UnsetEnv("LC_ALL");
  }
  void StartAgent(int32_t nInterval) {
    agentIni_.nInterval = nInterval;
    AgentE2E::StartAgent();
  }

  // How many packages of the type the server counted from the agent.
  int Received(const std::string& type) {
    return kstservertest_Received(Server(), server_, guid_, type);
  }
  IniMap ServerCopy() { return ParseIni(ReadFile(server_ + "/agents/" + guid_ + "/Props.ini")); }
  IniMap AgentFull() { return ParseIni(ReadFile(agent_ + "/FullProps.ini")); }
  // The server's copy equals the agent's full file (a collection may be on its way: wait).
  void ExpectCopyEqualsAgent() {
    std::string diff;
    e2e_WaitFor([&] { return (diff = FirstDifference(AgentFull(), ServerCopy())).empty(); }, 15s);
    EXPECT_EQ(diff, "");
  }

  std::string guid_;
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
  ASSERT_EQ(Run({Server(), "agents", server_}, &listed), 0);
  EXPECT_NE(listed.find(" computer=" + copy["systeminfo"]["computername"] + " platform=" +
                        copy["systeminfo"]["platformid"] + " props=" + copy["propsversion"]["version"]),
            std::string::npos)
      << listed;

  // A change the agent sees after a restart, the user's language; regular contacts from now:
  // each collects, sends its version, and the server asks for what it lacks.
  StopAgent();
  const std::string version1 = AgentFull()["propsversion"]["version"];
  test_SetEnv("LC_ALL", "de_DE.UTF-8");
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
  ASSERT_EQ(Run({Server(), "props", server_, guid_}, &printed), 0);
  EXPECT_EQ(FirstDifference(ParseIni(printed), ServerCopy()), "");
}

}  // namespace
