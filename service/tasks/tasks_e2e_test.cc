// A task published on kstserver runs in the running agent through the wide sample plugin at
// its time: the run is watched until the plugin says it ended, the next contact is brought
// forward, kstctl tasks shows the last and next run, and restarts of the agent before and
// after the run neither lose nor repeat it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "service/agent_e2e_test_util.h"

namespace {

using namespace std::chrono_literals;

class TasksE2E : public AgentE2E {
 protected:
  TasksE2E() { extraPrograms_ = {"/tools/kstreg/kstreg" KST_TEST_EXE, "/plugins/kstsmplw" KST_TEST_DLL}; }
  std::string Report() const { return ReadFile(root_ + "/report.txt"); }
  static size_t Lines(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(TasksE2E, APublishedTaskRunsOnceAtItsTimeAcrossRestarts) {
  std::string out;
  ASSERT_EQ(Run({"/bin/bash", std::string(KST_TEST_SOURCE_DIR) + "/scripts/register-samples.sh"}, &out), 0) << out;
  StartAgent();
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  // Due at the first whole minute at least 25 s ahead, in the machine's local time.
  const std::time_t due = (std::time(nullptr) + 25 + 59) / 60 * 60;
  std::tm tm{};
  ASSERT_TRUE(pclock_ToLocal(due, &tm));
  char start[16];
  std::strftime(start, sizeof start, "%Y%m%d%H%M", &tm);
  const std::string taskFile = root_ + "/scan.tsk";
  std::ofstream(taskFile) << "[Task]\nTaskID=SCAN1\nTaskName=Nightly scan\nSoftwareID=KstSmplW2100\n"
                             "[Settings]\nEnabled=1\nStopAfterMinutes=5\nRunSeconds=3\nReportFile=" << root_
                          << "/report.txt\n[Schedule]\nType=0\nStartDateTime=" << start << "\nRepeatDays=1\n";
  ASSERT_EQ(Run({Server(), "task", "add", server_, taskFile}, &out), 0) << out;
  ASSERT_EQ(Run({Server(), "task", "list", server_}, &out), 0) << out;
  EXPECT_NE(out.find("all  SCAN1  Nightly scan  type 0"), std::string::npos) << out;
  ASSERT_EQ(Run({Server(), "publish", server_}, &out), 0) << out;
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  ASSERT_TRUE(e2e_WaitFor([&] {
    return Run({Kstctl(), "tasks"}, &out) == 0 && out.find("SCAN1  Nightly scan") != std::string::npos;
  }, 20s)) << out;
  EXPECT_NE(out.find("SCAN1  Nightly scan  KstSmplW2100  daily  enabled  last -  next "), std::string::npos) << out;

  // A restart before the run keeps it.
  StopAgent();
  StartAgent();
  ASSERT_TRUE(e2e_WaitFor([&] { return Lines(Report(), "task ExitCode=0 Stopped=0") == 1; },
                          std::chrono::seconds(due - std::time(nullptr) + 30)))
      << Report();
  EXPECT_GE(std::time(nullptr), due + 3);  // watched until the plugin said it ended
  ASSERT_EQ(Run({Kstctl(), "log"}, &out), 0);
  EXPECT_NE(out.find("Starting the task Nightly scan."), std::string::npos) << out;
  EXPECT_NE(out.find("The task Nightly scan has ended."), std::string::npos) << out;
  ASSERT_EQ(Run({Kstctl(), "status"}, &out), 0);
  const size_t in = out.find("Next contact: ");
  ASSERT_NE(in, std::string::npos) << out;
  const size_t secs = out.find("(in ", in);
  ASSERT_NE(secs, std::string::npos) << out;
  EXPECT_LE(std::stol(out.substr(secs + 4)), 300) << out;  // the results go out within 5 minutes
  ASSERT_EQ(Run({Kstctl(), "tasks", "--json"}, &out), 0);
  EXPECT_NE(out.find("\"nextRun\": " + std::to_string(due + 86400)), std::string::npos) << out;
  EXPECT_EQ(out.find("\"lastRun\": null"), std::string::npos) << out;

  // The property report names the task set the agent now holds: the first publication.
  ASSERT_EQ(Run({Kstctl(), "checkin", "--wait"}, &out), 0) << out;
  std::string agents, props;
  ASSERT_EQ(Run({Server(), "agents", server_}, &agents), 0);
  ASSERT_TRUE(e2e_WaitFor([&] {
    Run({Server(), "props", server_, agents.substr(0, agents.find(' '))}, &props);
    return props.find("[TaskVersion]") != std::string::npos;
  }, 20s)) << props;
  const size_t tv = props.find("[TaskVersion]");
  const std::string section = props.substr(tv, props.find('[', tv + 1) - tv);
  EXPECT_TRUE(section.find("Version=1\r") != std::string::npos || section.find("Version=1\n") != std::string::npos)
      << section;

  // A restart after the run neither repeats it nor forgets it.
  StopAgent();
  StartAgent();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(Run({Kstctl(), "tasks"}, &out), 0);
  EXPECT_EQ(out.find("last -"), std::string::npos) << out;
  EXPECT_EQ(Lines(Report(), "task ExitCode="), 1u) << Report();
}

}  // namespace
