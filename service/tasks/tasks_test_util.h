// Fixture of the task tests: a temporary agent database with its Task folder, a registry
// store with the Tasks key, a runtime directory, the tasks context, a settable clock and
// generator in place of the process's, and the local zone Europe/Berlin.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/random.h"
#include "common/text.h"
#include "libs/comn/lists.h"
#include "libs/comn/profile.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "service/tasks/task_calendar.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"
#include "service/testsupport/test_env.h"

namespace tasks_test {

namespace fs = std::filesystem;

// Seconds of a local "YYYY-MM-DD HH:MM" in the test's zone.
inline int64_t Local(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
  int64_t t = 0;
  EXPECT_TRUE(taskcal_LocalTime(taskcal_DayNumber(y, mo, d), h, mi, &t)) << text;
  return t;
}

inline std::string ShowLocal(int64_t t) {
  std::tm tm{};
  if (!pclock_ToLocal(t, &tm)) return std::to_string(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct TasksEnv;
// The generator's seam takes a plain function: it draws from the environment in force.
inline TasksEnv*& CurrentEnv() {
  static TasksEnv* env = nullptr;
  return env;
}

struct TasksEnv {
  fs::path root;
  std::wstring db, taskDir, unpack;
  std::atomic<int64_t> now{0};
  std::vector<int32_t> rands;  // drawn in order, then 0
  size_t nRand = 0;
  std::vector<std::pair<uint32_t, std::wstring>> logged;
  qvSLL2 parts = nullptr, files = nullptr;

  TasksEnv() {
    root = test_MakeTempDir("kst-tasks-");
    fs::remove_all(root);
    fs::create_directories(root / "AgentDB" / "Task");
    fs::create_directories(root / "AgUnpack" / "Task");
    fs::create_directories(root / "run");
    test_SetEnv("KST_RUNTIME_DIR", (root / "run").c_str());
    reg_SetStorePath((root / "registry.db").string());
    RegKey k;
    EXPECT_EQ(reg_CreateKey(REG_HKLM, TASKREG_KEY, &k), KST_OK);
    pclock_SetTimeZoneForTest("Europe/Berlin");
    db = text_Utf8ToWide((root / "AgentDB").string());
    taskDir = db + L"/Task";
    unpack = text_Utf8ToWide((root / "AgUnpack").string());
    EXPECT_EQ(qvSLL2_Create(&parts), KST_OK);
    EXPECT_EQ(qvSLL2_Create(&files), KST_OK);
    Install();
  }
  ~TasksEnv() {
    tasks_SetContext(TasksContext{});
    pclock_SetNowSourceForTest(nullptr);
    kst_SetRandForTest(nullptr, nullptr);
    CurrentEnv() = nullptr;
    qrvmcomn_ProfileCacheClear();
    qvSLL2_Release(parts);
    qvSLL2_Release(files);
    reg_SetStorePath("");
    pclock_SetTimeZoneForTest("");
    fs::remove_all(root);
  }
  void Install(int64_t uptimeMs = 3600 * 1000) {
    CurrentEnv() = this;
    pclock_SetNowSourceForTest(&now);
    kst_SetRandForTest([] {
      TasksEnv* e = CurrentEnv();
      return e && e->nRand < e->rands.size() ? int{e->rands[e->nRand++]} : 0;
    }, nullptr);
    TasksContext c;
    c.pfnInfo = [this](uint32_t n, std::wstring_view t) { logged.emplace_back(n, std::wstring(t)); };
    c.pfnUptimeMs = [uptimeMs] { return uptimeMs; };
    c.szAgentDBDir = db;
    c.szUnpackDir = unpack;
    c.szPlatform = L"WNTW:5:0:0";
    c.ppTaskPartList = &parts;
    c.ppTaskFileList = &files;
    tasks_SetContext(std::move(c));
  }
  // Writes a file (INI text) under the agent root; returns its wide path.
  std::wstring Write(const std::string& rel, const std::string& text) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    qrvmcomn_ProfileCacheClear();
    return text_Utf8ToWide(p.string());
  }
  bool Exists(const std::string& rel) const { return fs::exists(root / rel); }
  int Count(uint32_t n) const {
    int c = 0;
    for (const auto& l : logged) c += l.first == n;
    return c;
  }
};

// A task file: [Task] with ID, version and name, [Settings] Enabled=1, then the schedule keys.
inline std::string TaskText(const std::string& id, const std::string& schedule,
                            const std::string& extraTask = "", const std::string& settings = "") {
  return "[Task]\nTaskID=" + id + "\nVersion=1\nTaskName=" + id + "\nSoftwareID=KstSmplW2100\n" +
         extraTask + "[Settings]\nEnabled=1\n" + settings + "[Schedule]\n" + schedule;
}

}  // namespace tasks_test
