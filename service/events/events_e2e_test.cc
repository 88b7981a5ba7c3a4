// The agent program, kstevent and kstserver on loopback: a program's event reaches the server
// through the event trigger within seconds; an event written while the server is down survives
// a restart of the agent and arrives once; a burst of 10,000 events arrives whole, each once.
// Each test has its own server folder, agent folder, registry, runtime directory and logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/evtinf/evtinf.h"
#include "service/agent_e2e_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EventsE2E : public AgentE2E {
 protected:
  EventsE2E() { extraPrograms_ = {"/tools/kstevent/kstevent"}; }
  void SetUp() override {
    AgentE2E::SetUp();
    if (HasFatalFailure()) return;
    // The merged policy the agent holds: its own part enables the event trigger.
    fs::create_directories(agent_ + "/AgentDB/Policy");
    WriteFile(agent_ + "/AgentDB/Policy/Policy.ini",
              "[KSTAGENT1000\\Events]\r\nAgPlcyEnableEventTrigger=1\r\nAgPlcyMaxEventsPerTrigger=0\r\n"
              "AgPlcyEventTriggerDelayMins=0\r\n");
  }

  // The registered agent, after a first check-in.
  void Register() {
    ASSERT_EQ(Run({Kstctl(), "checkin"}), 0);
    ASSERT_TRUE(e2e_WaitFor([&] {
      std::string out;
      return Run({Server(), "agents", server_}, &out) == 0 && !out.empty();
    }, 20s)) << "the agent never registered";
  }
  // The events the server lists, one line each.
  std::vector<std::string> Events() {
    std::string out;
    if (Run({Server(), "events", server_}, &out) != 0) return {};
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

};

TEST_F(EventsE2E, AProgramsEventReachesTheServerWithinSecondsThroughTheTrigger) {
  StartAgent();
  Register();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Kstevent("backup finished"), 0);
  ASSERT_TRUE(e2e_WaitFor([&] { return Events().size() == 1; }, 5s)) << "the event did not arrive within 5 s";
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const std::string& line = events[0];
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
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(agent_ + "/AgentDB/Event", ec)) {
      if (d.path().extension() == ".tmp") continue;
      const std::string b = ReadFile(d.path().string());
      if (b.size() > 2 && b[0] == '\xFF' && b[1] == '\xFE') return true;
    }
    return false;
  }, 10s)) << "the trigger never collected the file";
  StopAgent();
  ASSERT_EQ(EventFilesLeft(), 1u) << "the stop keeps the queued event file";
  RestartServer();
  StartAgent();
  // A contact that takes the event files along (the tray's "send properties").
  ASSERT_EQ(Run({Kstctl(), "send-props"}), 0);
  ASSERT_TRUE(e2e_WaitFor([&] { return Events().size() == 1; }, 20s)) << "the recovered event did not arrive";
  EXPECT_TRUE(e2e_WaitFor([&] { return EventFilesLeft() == 0; }, 10s));
  // Another contact that takes event files along, and one after it to wait for: nothing more.
  ASSERT_EQ(Run({Kstctl(), "send-props"}), 0);
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}), 0);
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("crc=ok text=written while the server is down"), std::string::npos);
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
