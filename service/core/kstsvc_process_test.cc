// The agent as a program: each test copies kstsvc and agentres.so into a temporary agent
// directory and runs it there, with its own registry, runtime directory, logs and event log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>


#include "common/text.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/endpoint_channel.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/core/agent_test_util.h"
#include "service/testsupport/test_env.h"

namespace {

constexpr const char* kWindow = "KSTSVCMainWndClass";

// Tries the predicate at once and then after each 20 ms sleep. Only the sleeps are counted, so a
// slow predicate stretches the real time. A limit of 50 gives tries at 0, 20, 40 and 60; a limit
// of 0 gives one.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  for (uint32_t waited = 0;; waited += 20) {
    if (pred()) return true;
    if (waited >= timeoutMs) return false;
    pthr_SleepMs(20);
  }
}

// The defaults are a failure status and code -1, so a program that never ran does not look like
// one that ended with 0.
struct Captured {
  KstStatus status = KST_E_FAIL;
  int code = -1;
  std::string out;
};

Captured Capture(const std::vector<std::string>& argv, uint32_t timeoutMs = 20000) {
  Captured c;
  c.status = psvc_RunCapture(argv, timeoutMs, &c.out, &c.code);
  return c;
}

// The stand-in for the service manager's control program: records its calls and answers the
// state query from a file of states, one a line, the last one repeating.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
echo "$@" >> "$STANDIN_DIR/calls"
if [ "$1" = show ]; then
  f="$STANDIN_DIR/states"
  s=$(head -n 1 "$f")
  if [ "$(wc -l < "$f")" -gt 1 ]; then sed -i 1d "$f"; fi
  echo "ActiveState=$s"
fi
exit 0
)SH";

class KstsvcProcessTest : public AgentTempDir {
 protected:
  void SetUp() override {
    AgentTempDir::SetUp();
    std::filesystem::copy_file(KST_TEST_KSTSVC, agentDir_ + "/kstsvc");
    std::filesystem::copy_file(KST_TEST_AGENTRES, agentDir_ + "/agentres" KST_TEST_DLL);
    // The status test expects this same software ID and the 3600 seconds back in kstctl's output.
    WriteAgentIni("[Agent]\nSoftwareID=KSTAGENT1000\n[Network]\nCheckNetworkMessageInterval=3600\n");
    // The default for these tests. Those that need service mode or the install commands switch to
    // "nt" before they start the program, which inherits the setting.
    test_SetEnv("KST_FAMILY", "9x");
    reg_SetStorePath(root_ + "/registry.db");
  }
  void TearDown() override {
    AgentUIDisconnect();
    // Ends an agent that a failed test left running. nPid is 0 when none was started, and one
    // already waited for is left alone.
    if (agent_.nPid && !agent_.bReaped) kst_ignore(pproc_Terminate(agent_), "tear-down");
    reg_SetStorePath("");
    AgentTempDir::TearDown();
  }

  std::string Program() const { return agentDir_ + "/kstsvc"; }

  // Keeps the process in agent_, which TearDown looks after. A process started through
  // StartAgentAs into another variable has to be ended and closed by the test itself.
  void StartAgent(const std::vector<std::wstring>& args) { StartAgentAs(args, &agent_); }

  void StartAgentAs(const std::vector<std::wstring>& args, PProcess* p) {
    std::vector<std::wstring> all = {text_Utf8ToWide(Program())};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine(all, &cmd), KST_OK);
    PStartOptions opt;
    // The agent is started from root_, not from its own directory, so a path taken relative to the
    // current directory would miss the files the tests look for in agentDir_.
    opt.workingDirectory = root_;
    ASSERT_EQ(pproc_Start(cmd, opt, p), KST_OK);
  }

  // Takes the window's endpoint as the sign that the agent is up. Tests that need more than the
  // window, such as an answer to kstctl, poll for that separately.
  void StartRunning() {
    StartAgent({L"-runasexe"});
    ASSERT_TRUE(WaitFor([] { return ep_Exists(kWindow); }, 10000)) << "the agent's window";
  }

  // Ends the run and gives the exit code; fails the test when the agent does not end in time.
  uint32_t WaitExit(uint32_t timeoutMs) {
    EXPECT_EQ(pproc_Wait(agent_, timeoutMs), KST_OK) << "the agent did not end in time";
    // A value that no test expects, so an exit code that could not be read is not taken for 0 or
    // 1.
    uint32_t code = 999;
    EXPECT_EQ(pproc_GetExitCode(agent_, &code), KST_OK);
    return code;
  }

  std::string Html() { return agenttest_ReadFile(agentDir_ + "/AgentDB/Log/default.htm"); }

  // Log lines that reach a UI within timeoutMs, up to `count`.
  // Lines of the server communication, which tray messages 6 and 7 start on the pipe's thread,
  // so that they arrive at any point among the other lines.
  static bool IsCommLine(const std::wstring& line) {
    // Only the beginnings are compared, because what follows them can differ from line to line.
    for (const wchar_t* p : {L"Contacting the server", L"Sending a package of type",
                             L"The server could not be reached", L"The connection to the server",
                             L"The next attempt to reach the server", L"The next contact with the server",
                             L"More packages are waiting", L"The exchange with the server failed",
                             L"Trying to reach the server again"})
      if (line.rfind(p, 0) == 0) return true;
    return false;
  }
  // Turned on by tests that compare exact lines; otherwise a communication line could land between
  // two expected ones and shift them.
  bool bSkipCommLines_ = false;

  // Collects log lines until there are `count` or the time is up, and returns what it has. Lines
  // beyond `count` stay queued for the next call. Asking for 1,000 lines with a limit of 1000
  // therefore serves to drain the backlog: WaitFor counts only its own sleeps, which allows 51
  // passes.
  std::vector<std::wstring> Lines(size_t count, uint32_t timeoutMs = 5000) {
    std::vector<std::wstring> lines;
    WaitFor(
        [&] {
          AgentUIWaitMessage(50);
          uint32_t number = 0, size = 2000;
          wchar_t buf[2000];
          int more = 0;
          while (lines.size() < count && AgentUIGetMessage(&number, buf, &size, &more)) {
            if (number == 0 && !(bSkipCommLines_ && IsCommLine(buf))) lines.emplace_back(buf);
            // The call takes the buffer's room in this variable and gives the message's size back
            // in it, so the room is restored before the next message.
            size = 2000;
          }
          return lines.size() >= count;
        },
        timeoutMs);
    return lines;
  }

  void InstallStandIn(const std::string& states) {
    std::string dir = root_ + "/standin";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root_ + "/units");
    agenttest_WriteFile(dir + "/systemctl", kSystemctl);
    // The script was written as an ordinary file and needs the execute permission to be run.
    std::filesystem::permissions(dir + "/systemctl", std::filesystem::perms::owner_all);
    agenttest_WriteFile(dir + "/states", states);
    std::filesystem::remove(dir + "/calls");
    test_SetEnv("STANDIN_DIR", dir.c_str());
    test_SetEnv("KST_SYSTEMCTL", (dir + "/systemctl").c_str());
    test_SetEnv("KST_UNIT_DIR", (root_ + "/units").c_str());
    test_SetEnv("KST_FAMILY", "nt");
  }

  PProcess agent_;
};

TEST_F(KstsvcProcessTest, RunAsProgramMakesItsTreeLogsAnswersKstctlAndStops) {
  StartRunning();
  for (const char* d : {"AgUnpack", "AgArchv", "AgentDB/Task", "AgentDB/Policy", "AgentDB/Data",
                        "AgentDB/Log"})
    EXPECT_TRUE(std::filesystem::is_directory(agentDir_ + "/" + d)) << d;
  RegKey key;
  std::wstring guid;
  // The GUID is read from the registry store that the agent wrote, and kstctl's status must then
  // print the same one.
  ASSERT_EQ(reg_OpenKey(REG_HKLM, L"SOFTWARE\\Quorvane\\Kestrane\\Agent", &key), KST_OK);
  ASSERT_EQ(reg_GetString(&key, L"AgentGUID", &guid), KST_OK);
  EXPECT_EQ(guid.front(), L'{');

  Captured status = Capture({KST_TEST_KSTCTL, "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("Agent: running (program"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("GUID: " + text_WideToUtf8(guid)), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Software ID: KSTAGENT1000"), std::string::npos);
  EXPECT_NE(status.out.find("Communication interval: 3600 s"), std::string::npos);
  EXPECT_NE(status.out.find("Next contact: "), std::string::npos);

  Captured log = Capture({KST_TEST_KSTCTL, "log"});
  EXPECT_EQ(log.code, 0);
  EXPECT_NE(log.out.find("The agent has started.\n"), std::string::npos) << log.out;

  Captured follow;
  // Runs on its own thread because Capture returns only when the followed log ends, and that takes
  // the stop further down.
  std::thread follower([&] { follow = Capture({KST_TEST_KSTCTL, "log", "--follow"}); });
  ASSERT_TRUE(WaitFor([&] { return Capture({KST_TEST_KSTCTL, "enforce"}).code == 0; }, 3000));
  pthr_SleepMs(300);  // let the follower connect before the agent goes
  Captured stop = Capture({KST_TEST_KSTCTL, "stop"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(WaitExit(2000), 0u);
  follower.join();
  EXPECT_EQ(follow.code, 0);
  // Lines that arrived while following, up to the last one of the run.
  EXPECT_NE(follow.out.find("The agent is shutting down.\nThe agent is stopped.\n"), std::string::npos)
      << follow.out;

  std::string html = Html();
  size_t a = html.find("The agent has started.<br>"), b = html.find("The agent is shutting down.<br>"),
         c = html.find("The agent is stopped.<br>");
  // npos is the largest size_t, so with c found, a < b < c also proves that the other two were
  // found, besides their order.
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << html;
  EXPECT_FALSE(ep_Exists(kWindow));
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "status"}).code, 1);
}

// With an agent's window already there, each further start must end with 1 before it looks at its
// command: an unknown word gives the same code, and -install writes no unit.
TEST_F(KstsvcProcessTest, ASecondStartEndsWithOneWhateverTheCommand) {
  StartRunning();
  // Also a precaution: should -install get through, it would write under root_ and call the
  // script, not the machine's own service manager. The agent already running keeps the environment
  // it was started with.
  InstallStandIn("inactive\n");
  for (const char* arg : {"-runasexe", "-install", "-remove", "none"}) {
    Captured c = Capture({Program(), arg});
    EXPECT_EQ(c.code, 1) << arg;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/units/qrvmagent32.service"));
  // Sets off the endpoint's close event, which the window loop turns into one WM_CLOSE.
  ASSERT_EQ(ep_RequestClose(kWindow), KST_OK);  // the close request from outside stops it
  EXPECT_EQ(WaitExit(5000), 0u);
}

// The test process itself plays the running agent but makes no window, so the window check cannot
// turn the newcomer away and the instance lock has to.
TEST_F(KstsvcProcessTest, ALoserOfTheInstanceLockEndsWithOneAndTouchesNothing) {
  // What a running agent holds: its lock, its channel socket, its status file, unpacked files.
  PInstanceLockPtr lock;
  ASSERT_EQ(pinst_Acquire("kstsvc", &lock), KST_OK);
  PChanListener channel;
  ASSERT_EQ(pchan_Listen("qvgshr32", &channel), KST_OK);
  std::filesystem::create_directories(agentDir_ + "/AgUnpack");
  agenttest_WriteFile(agentDir_ + "/AgUnpack/part.ini", "x");
  agenttest_WriteFile(root_ + "/run/kstsvc.status", "pid=1\n");
  for (const char* arg : {"-runasexe", "-install"}) {
    PProcess loser;
    StartAgentAs({text_Utf8ToWide(arg)}, &loser);
    uint32_t code = 999;
    // A newcomer that keeps running is ended here, since TearDown does not know it; the exit code
    // check below then fails the test.
    if (pproc_Wait(loser, 5000) != KST_OK) kst_ignore(pproc_Terminate(loser), "tear-down");
    EXPECT_EQ(pproc_GetExitCode(loser, &code), KST_OK);
    EXPECT_EQ(code, 1u) << arg;
  }
  // Each of these would change if start-up work ran before the lock was won: the unpack directory
  // emptied, the status file rewritten, the channel's socket replaced, the tree and the registry
  // store created.
  EXPECT_TRUE(std::filesystem::exists(agentDir_ + "/AgUnpack/part.ini"));
  EXPECT_EQ(agenttest_ReadFile(root_ + "/run/kstsvc.status"), "pid=1\n");
  EXPECT_TRUE(std::filesystem::exists(channel.path));
  EXPECT_FALSE(std::filesystem::exists(agentDir_ + "/AgentDB"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/registry.db"));
}

TEST_F(KstsvcProcessTest, OfAgentsStartedAtOnceOneRunsAndStaysReachable) {
  constexpr int kCount = 3;
  PProcess others[kCount];
  for (auto& p : others) StartAgentAs({L"-runasexe"}, &p);
  // Counts the processes that have ended. The zero timeout asks without waiting, so the count can
  // be polled.
  auto ended = [&] {
    int n = 0;
    for (auto& p : others) n += pproc_Wait(p, 0) == KST_OK;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return ended() == kCount - 1; }, 10000));
  for (auto& p : others) {
    uint32_t code = 0;
    // The one still running is skipped because its wait times out. Each of the others must have
    // ended with 1, the code of a start that found an agent already there.
    if (pproc_Wait(p, 0) == KST_OK && pproc_GetExitCode(p, &code) == KST_OK) { EXPECT_EQ(code, 1u); }
  }
  ASSERT_TRUE(WaitFor([] { return ep_Exists(kWindow); }, 10000));
  // Reachability is checked after the losers have gone, so a loser that removed the winner's
  // status file or socket on its way out would show here.
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "status"}).code, 0);
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "enforce"}).code, 0);
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "stop"}).code, 0);
  for (auto& p : others) {
    EXPECT_EQ(pproc_Wait(p, 5000), KST_OK);
    pproc_Close(p);
  }
}

TEST_F(KstsvcProcessTest, AStartRightAfterKstctlStopStaysReachable) {
  StartRunning();
  for (int i = 0; i < 3; ++i) {
    Captured stop = Capture({KST_TEST_KSTCTL, "stop"});
    // A zero timeout: the process must already have ended when kstctl returns, not shortly after.
    ASSERT_EQ(stop.code, 0) << stop.out;
    // kstctl returned: the old process is gone, so nothing of it can remove the new one's names.
    EXPECT_EQ(pproc_Wait(agent_, 0), KST_OK) << i;
    pproc_Close(agent_);
    agent_ = PProcess();
    StartRunning();
    ASSERT_TRUE(WaitFor([&] { return Capture({KST_TEST_KSTCTL, "status"}).code == 0; }, 5000)) << i;
    // Gives a name that is removed late the time to disappear. The status query above could
    // succeed just before that, and enforce would then fail.
    pthr_SleepMs(200);
    EXPECT_EQ(Capture({KST_TEST_KSTCTL, "enforce"}).code, 0) << i;
  }
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "stop"}).code, 0);
  EXPECT_EQ(WaitExit(2000), 0u);
}

TEST_F(KstsvcProcessTest, OnThe95FamilyAPlainStartRunsTheAgent) {
  // The logon start of that family: no argument and no service manager to report to.
  StartAgent({});
  ASSERT_TRUE(WaitFor([] { return ep_Exists(kWindow); }, 10000)) << "the agent's window";
  Captured status = Capture({KST_TEST_KSTCTL, "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("Agent: running (program"), std::string::npos) << status.out;
  EXPECT_EQ(Capture({KST_TEST_KSTCTL, "stop"}).code, 0);
  EXPECT_EQ(WaitExit(2000), 0u);
}

// The log folder is chosen once, at the first use. In run 0 AgentDB/Log does not exist beforehand,
// so a line logged before it is made would put the files directly into agentDir_. Run 1 finds the
// folder there and must use the same place.
TEST_F(KstsvcProcessTest, TheFirstStartLogsWhereLaterStartsDo) {
  test_UnsetEnv("KST_LOG_DIR");
  for (int run = 0; run < 2; ++run) {
    StartRunning();
    EXPECT_EQ(Capture({KST_TEST_KSTCTL, "stop"}).code, 0);
    EXPECT_EQ(WaitExit(2000), 0u);
    for (const char* f : {"trace.log", "error.log"}) {
      EXPECT_TRUE(std::filesystem::exists(agentDir_ + "/AgentDB/Log/" + f)) << run << f;
      EXPECT_FALSE(std::filesystem::exists(agentDir_ + "/" + f)) << run << f;
    }
    pproc_Close(agent_);
    agent_ = PProcess();
  }
}

// The status in words ("STATUS=running; ...") follows every change of the agent's state, a
// contact among them, and so may come between any two reports once the agent runs: an agent
// that contacts the server every second sends them all along.
TEST_F(KstsvcProcessTest, ServiceModeReportsEveryStateAndStopsOnSigterm) {
  for (const char* interval : {"3600", "1"}) {
    SCOPED_TRACE(std::string("interval ") + interval);
    WriteAgentIni(std::string("[Agent]\nSoftwareID=KSTAGENT1000\n[Network]\nCheckNetworkMessageInterval=") +
                  interval + "\n");
    test_SetEnv("KST_FAMILY", "nt");
    std::filesystem::remove(root_ + "/notify");
    PSvcNotifyListener manager;
    // The listener has to exist before the agent starts, or the first report would find no one at
    // the socket.
    ASSERT_EQ(psvc_NotifyListen(root_ + "/notify", &manager), KST_OK);
    test_SetEnv("NOTIFY_SOCKET", (root_ + "/notify").c_str());
    agent_ = PProcess();
    StartAgent({});
    // The agent has inherited the variable by now. Clearing it keeps programs started later from
    // reporting to the same socket.
    test_UnsetEnv("NOTIFY_SOCKET");
    std::string msg;
    ASSERT_EQ(psvc_NotifyReceive(manager, 10000, &msg), KST_OK);
    // In microseconds: 20000000 is a wait of 20 seconds. In the stop report below, 7000000 is the
    // same time as wait=7000, which is in milliseconds.
    EXPECT_NE(msg.find("EXTEND_TIMEOUT_USEC=20000000\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("STATUS=start-pending state=2 checkpoint=1 "), std::string::npos) << msg;
    ASSERT_EQ(psvc_NotifyReceive(manager, 10000, &msg), KST_OK);
    // Compared as a whole, so the ready report may carry nothing else. It has no semicolon after
    // "running", which is how nextReport tells the status in words from other reports.
    EXPECT_EQ(msg, "READY=1\nSTATUS=running");
    // Then the status in words, as `systemctl status` shows it.
    ASSERT_EQ(psvc_NotifyReceive(manager, 10000, &msg), KST_OK);
    EXPECT_EQ(msg.rfind("STATUS=running; no contact yet; next ", 0), 0u) << msg;
    ASSERT_TRUE(WaitFor([] { return ep_Exists(kWindow); }, 10000));
    // The next report that is not the status in words.
    auto nextReport = [&](uint32_t timeoutMs) {
      // The deadline is fixed once and each receive gets only what is left of it. With an interval
      // of 1 the status lines keep coming, and a fresh timeout for each could keep this loop going
      // without end.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return KST_E_TIMEOUT;
        KstStatus st = psvc_NotifyReceive(manager, uint32_t(left.count()), &msg);
        // A failed receive is returned as it is, a timeout included; msg is looked at only after a
        // success.
        if (st != KST_OK || msg.rfind("STATUS=running;", 0) != 0) return st;
      }
    };

    ASSERT_EQ(psvc_SendStopSignal(agent_.nPid), KST_OK);
    ASSERT_EQ(nextReport(7000), KST_OK);
    EXPECT_NE(msg.find("STOPPING=1\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("EXTEND_TIMEOUT_USEC=7000000\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("state=3 checkpoint=2 wait=7000"), std::string::npos) << msg;
    // Stopped within the stop wait hint.
    ASSERT_EQ(nextReport(7000), KST_OK);
    EXPECT_NE(msg.find("STATUS=stopped state=1 checkpoint=0 wait=0 exit=0"), std::string::npos) << msg;
    EXPECT_EQ(WaitExit(7000), 0u);
    // The stopped report must be the last: nothing may follow it, not even a status in words.
    EXPECT_EQ(psvc_NotifyReceive(manager, 100, &msg), KST_E_TIMEOUT) << msg;
  }
}

TEST_F(KstsvcProcessTest, AFailedStartUpReportsStoppedAndLeavesNoWindow) {
  // The SoftwareID is left out, and that is what makes the configuration fail to load.
  WriteAgentIni("[Network]\nCheckNetworkMessageInterval=3600\n");
  test_SetEnv("KST_FAMILY", "nt");
  PSvcNotifyListener manager;
  ASSERT_EQ(psvc_NotifyListen(root_ + "/notify", &manager), KST_OK);
  test_SetEnv("NOTIFY_SOCKET", (root_ + "/notify").c_str());
  StartAgent({});
  test_UnsetEnv("NOTIFY_SOCKET");
  // The exit code is 0 even though start-up failed. The failure shows in the stopped report and
  // the error log, which the checks below read.
  EXPECT_EQ(WaitExit(10000), 0u);
  std::string msg;
  // The reports waited at the socket while the process ended. Stopped comes directly after
  // start-pending, so the agent never reported itself ready.
  ASSERT_EQ(psvc_NotifyReceive(manager, 1000, &msg), KST_OK);
  EXPECT_NE(msg.find("start-pending"), std::string::npos);
  ASSERT_EQ(psvc_NotifyReceive(manager, 1000, &msg), KST_OK);
  EXPECT_NE(msg.find("STATUS=stopped"), std::string::npos) << msg;
  EXPECT_FALSE(ep_Exists(kWindow));
  EXPECT_NE(agenttest_ReadFile(root_ + "/logs/error.log")
                .find("The agent's configuration could not be loaded; the agent stops."),
            std::string::npos);
  EXPECT_EQ(Html().find("The agent has started."), std::string::npos);
}

// A plain start on this family expects a service manager, and no notify socket is set up for it
// here. The program writes the failure to the event log, still ends with 0, and stops before it
// makes its directory tree.
TEST_F(KstsvcProcessTest, WithoutAServiceManagerTheDispatcherFailureIsLogged) {
  test_SetEnv("KST_FAMILY", "nt");
  Captured c = Capture({Program()});
  EXPECT_EQ(c.code, 0);
  std::string events = agenttest_ReadFile(root_ + "/events.log");
  EXPECT_NE(events.find("QRVMAGENT32 error: 1063"), std::string::npos) << events;
  EXPECT_NE(events.find("StartServiceCtrlDispatcher failed."), std::string::npos) << events;
  EXPECT_FALSE(std::filesystem::exists(agentDir_ + "/AgentDB"));
}

// A notify socket is offered on purpose: with -runasexe the agent must leave it alone, even on the
// family that has services.
TEST_F(KstsvcProcessTest, RunAsProgramOnNtReportsNothingAndWritesNoEvents) {
  test_SetEnv("KST_FAMILY", "nt");
  PSvcNotifyListener manager;
  ASSERT_EQ(psvc_NotifyListen(root_ + "/notify", &manager), KST_OK);
  test_SetEnv("NOTIFY_SOCKET", (root_ + "/notify").c_str());
  StartRunning();
  test_UnsetEnv("NOTIFY_SOCKET");
  ASSERT_EQ(psvc_SendStopSignal(agent_.nPid), KST_OK);
  EXPECT_EQ(WaitExit(5000), 0u);
  std::string msg;
  // Asked after the process has ended, so a report sent at any time of the run would be waiting
  // here.
  EXPECT_EQ(psvc_NotifyReceive(manager, 100, &msg), KST_E_TIMEOUT) << msg;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/events.log"));
  EXPECT_NE(Html().find("The agent is stopped.<br>"), std::string::npos);
}

TEST_F(KstsvcProcessTest, TheEndOfTheSessionStopsTheAgentOnThe95FamilyOnly) {
  test_SetEnv("KST_FAMILY", "nt");
  StartRunning();
  // This control stands for the end of the session. The agent must still be running 1.5 seconds
  // later, which the timeout shows, and then stop on the ordinary signal.
  ASSERT_EQ(psvc_SendControl(agent_.nPid, PSVC_CONTROL_INTERROGATE), KST_OK);
  EXPECT_EQ(pproc_Wait(agent_, 1500), KST_E_TIMEOUT);  // NT: the session's end is not a stop
  ASSERT_EQ(psvc_SendStopSignal(agent_.nPid), KST_OK);
  EXPECT_EQ(WaitExit(5000), 0u);

  test_SetEnv("KST_FAMILY", "9x");
  StartRunning();
  ASSERT_EQ(psvc_SendControl(agent_.nPid, PSVC_CONTROL_INTERROGATE), KST_OK);
  EXPECT_EQ(WaitExit(5000), 0u);
}

TEST_F(KstsvcProcessTest, EveryUiMessageNumber) {
  bSkipCommLines_ = true;
  StartRunning();
  ASSERT_EQ(AgentUIIsConnected(), 1);
  // Drained first, so that the lines read for each group below come from its own messages.
  auto backlog = Lines(1000, 1000);  // everything logged so far
  ASSERT_GE(backlog.size(), 6u);
  const std::wstring unknown =
      L"A message from the user interface was not recognised and was ignored.";
  // Each group is sent, then a marker (an unknown number); the lines up to the marker's line
  // are the group's.
  struct Case {
    // The data is kept as std::string because zero bytes count. PROD1 is sent with its terminator
    // as 6 bytes and PROD2 without one as 5, and both must be logged as the bare name. A lone zero
    // byte, or no data, names no product and logs nothing.
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<std::wstring> lines;
  } cases[] = {
      // 6 collects the properties (7 finds the version that collection wrote).
      {{{5, ""}, {6, ""}, {7, ""}, {8, ""}, {10, ""}},
       {L"Collecting the properties of this computer and its products."}},
      {{{11, std::string(1, '\0')}, {12, ""}}, {}},
      {{{11, std::string("PROD1\0", 6)}}, {L"Request to load the plugin of product PROD1."}},
      {{{12, "PROD2"}}, {L"Request to unload the plugin of product PROD2."}},
      {{{3, ""}}, {unknown}},
  };
  SyncHandle loaded;
  ASSERT_EQ(sync_CreateNamedEvent("QRVAgentLoadPluginEvent", false, false, &loaded), KST_OK);
  for (const auto& c : cases) {
    for (const auto& [number, data] : c.messages)
      ASSERT_EQ(SendMessageToAgentService(number, data.data(), uint32_t(data.size())), 1) << number;
    // The marker also bounds a group that logs nothing, so no time has to be spent waiting to see
    // that no line comes.
    ASSERT_EQ(SendMessageToAgentService(99, "", 0), 1);
    // Asks for the expected lines plus the marker's. The first group expects one, so two are read;
    // an extra line among them would take the marker's place at the end and fail the last check.
    // Message 3 is itself unknown, so its group shows the same text twice.
    auto got = Lines(c.lines.size() + 1);
    ASSERT_EQ(got.size(), c.lines.size() + 1) << c.messages[0].first;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(got[i], c.lines[i]);
    EXPECT_EQ(got.back(), unknown) << c.messages[0].first;
  }
  // No plugin of that name is known, so the load event is not set.
  EXPECT_EQ(sync_Wait(loaded.get(), 0), SYNC_WAIT_TIMEOUT);
  ASSERT_EQ(SendMessageToAgentService(9, "", 0), 1);
  EXPECT_EQ(WaitExit(5000), 0u);
}

// The tray runs as the desktop user: its everyday requests are taken, but a stop (or another
// privileged message) from an account other than root or the agent's own is refused, logged
// with the sender's account, and the agent keeps running.
TEST_F(KstsvcProcessTest, APrivilegedMessageFromAnotherAccountIsRefusedAndLogged) {
  if (!pproc_IsRoot()) GTEST_SKIP() << "needs root to act as another account";
  bSkipCommLines_ = true;
  StartRunning();
  ASSERT_EQ(AgentUIIsConnected(), 1);
  Lines(1000, 1000);  // everything logged so far
  // The other account must be able to pass through both directories to reach the agent's socket.
  for (const std::string& d : {root_, root_ + "/run"})
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  int pid = 0;
  // The function's result comes back as the code: 11 means the stop was accepted, 12 that the
  // harmless message was not, and 0 that both went as expected.
  int code = pproc_RunAsAccount(65534, 65534, [] {
    if (SendMessageToAgentService(9, "", 0) != 0) return 11;
    return SendMessageToAgentService(99, "", 0) == 1 ? 0 : 12;
  }, &pid);
  ASSERT_EQ(code, 0);
  auto got = Lines(2);
  ASSERT_EQ(got.size(), 2u);
  // The line names the process that sent the message, hence the pid taken from the call above. It
  // is the first refusal, so the count of further ones is 0.
  EXPECT_EQ(got[0], L"refused user-interface message 9 from account 65534 (process " +
                        std::to_wstring(pid) +
                        L"): only root or the agent's own account may send it (0 more refused "
                        L"since the last report)");
  // The line for message 99 shows that the same account is still heard after its refusal.
  EXPECT_EQ(got[1], L"A message from the user interface was not recognised and was ignored.");
  EXPECT_TRUE(ep_Exists(kWindow)) << "the refused stop stopped the agent";
  // The same stop request from the test's own account, which is root here, is taken.
  ASSERT_EQ(SendMessageToAgentService(9, "", 0), 1);
  EXPECT_EQ(WaitExit(5000), 0u);
}

TEST_F(KstsvcProcessTest, InstallWritesAnOnDemandNotifyUnitAndRemoveStopsAndDeletesIt) {
  InstallStandIn("inactive\n");
  std::string unit = root_ + "/units/qrvmagent32.service";
  struct Word {
    const char* arg;
    bool bInstalls;
  } words[] = {{"install", false}, {"-bogus", false}, {"/INSTALL", true}, {"-Install", true}};
  for (const auto& w : words) {
    // Removed before each word, so that a unit found afterwards was written by that word.
    std::filesystem::remove(unit);
    Captured c = Capture({Program(), w.arg});
    // The exit code is 0 for unknown words too, so only the unit file tells whether anything was
    // installed. The option needs its dash or slash, and its case does not matter.
    EXPECT_EQ(c.code, 0) << w.arg;
    EXPECT_EQ(std::filesystem::exists(unit), w.bInstalls) << w.arg;
  }
  std::string text = agenttest_ReadFile(unit);
  EXPECT_NE(text.find("Description=QRV Management Agent Service\n"), std::string::npos);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + Program() + "\"\n"), std::string::npos) << text;
  for (const char* line : {"Documentation=", "Wants=network-online.target\n", "After=network-online.target\n",
                           "Restart=on-failure\n", "RestartSec=", "RuntimeDirectory=kstagent\n",
                           "StateDirectory=kstagent\n", "ProtectKernelTunables=yes\n",
                           "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n",
                           "ProtectControlGroups=yes\n", "ProtectClock=yes\n", "LockPersonality=yes\n",
                           "RestrictRealtime=yes\n", "SystemCallArchitectures=native\n",
                           "[Install]\nWantedBy=multi-user.target\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(agenttest_ReadFile(root_ + "/standin/calls").find("daemon-reload"), std::string::npos);
  // Where the tool is present, systemd's own parser checks the unit as well.
  if (std::filesystem::exists("/usr/bin/systemd-analyze")) {
    Captured v = Capture({"/usr/bin/systemd-analyze", "verify", unit});
    EXPECT_EQ(v.code, 0) << v.out;
  }
  // The unit written by the last word is still there, so installing again must say that it could
  // not.
  Captured again = Capture({Program(), "-install"});
  EXPECT_NE(again.out.find("The service could not be created"), std::string::npos) << again.out;

  struct Removal {
    const char* states;
    // The script's answers to the state queries. With "active, deactivating, inactive" the service
    // is seen to go down and "was stopped" is printed. The last list never reaches inactive and
    // ends on active, so the stop is reported as failed, yet the unit is removed all the same.
    std::vector<const char*> want;
    std::vector<const char*> notWanted;
  } removals[] = {
      {"inactive\n", {"was removed"}, {"Stopping", "was stopped", "did not stop"}},
      {"active\ndeactivating\ninactive\n", {"Stopping", "was stopped", "was removed"}, {"did not stop"}},
      {"active\ndeactivating\ndeactivating\nactive\n", {"Stopping", "did not stop", "was removed"},
       {"was stopped"}},
  };
  for (const auto& r : removals) {
    // On the first pass the unit still exists and this install only reports that, again with 0; on
    // later passes it puts back the unit that the previous removal deleted.
    ASSERT_EQ(Capture({Program(), "-install"}).code, 0);
    // Comes after the install, so the calls recorded from here on are those of the removal alone.
    InstallStandIn(r.states);
    Captured c = Capture({Program(), "-remove"});
    EXPECT_EQ(c.code, 0);
    for (const char* w : r.want) EXPECT_NE(c.out.find(w), std::string::npos) << r.states << c.out;
    for (const char* w : r.notWanted) EXPECT_EQ(c.out.find(w), std::string::npos) << r.states << c.out;
    EXPECT_FALSE(std::filesystem::exists(unit)) << r.states;
    std::string calls = agenttest_ReadFile(root_ + "/standin/calls");
    // The stop must be requested exactly when the service was not inactive to begin with: for the
    // second and third lists, but not for the first.
    EXPECT_EQ(calls.find("stop --no-block qrvmagent32.service") != std::string::npos,
              std::string(r.states) != "inactive\n")
        << calls;
  }
  // The last pass deleted the unit, so there is nothing left to open.
  Captured none = Capture({Program(), "-remove"});
  EXPECT_NE(none.out.find("The service could not be opened"), std::string::npos) << none.out;

  test_SetEnv("KST_FAMILY", "9x");
  // On this family -install still ends with 0 but writes no unit.
  EXPECT_EQ(Capture({Program(), "-install"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
}

}  // namespace
