// What the task store and the scheduler need from the rest of the service, in one record:
// the numbered log, the database directory, the agent's platform text, the two locked lists
// of the store and the system's uptime. The service core installs it at start-up. The clock
// and the random generator are the process's own (pclock_Now, kst_Rand), whose test seams
// set them for a test.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/comn/lists.h"

struct TasksContext {
  std::function<void(uint32_t n, std::wstring_view text)> pfnInfo;  // numbered message
  std::function<void(const std::wstring& line)> pfnLog;  // a free-text log line
  std::function<int64_t()> pfnUptimeMs;            // since the system started
  std::function<bool(int64_t* stamp)> pfnInputStamp;  // input activity; false: never idle
  // After a plugin's task call: bring the next server contact forward.
  std::function<void()> pfnTaskRan;
  std::wstring szAgentDBDir;                       // <install>/AgentDB
  std::wstring szUnpackDir;                        // <install>/AgUnpack
  std::wstring szPlatform;                         // "name:major:minor:sp"
  qvSLL2* ppTaskPartList = nullptr;
  qvSLL2* ppTaskFileList = nullptr;
};

// The record in force: the installed one, or defaults (the system's uptime, no log, empty
// directories, no lists).
const TasksContext& tasks_Ctx();
void tasks_SetContext(TasksContext ctx);

// The task directory: database directory + "/Task".
std::wstring tasks_TaskDir();
