// The reference server's tasks: task files kept for all agents (DIR/tasks/all/<ID>.tsk) and
// for one agent (DIR/tasks/<GUID>/<ID>.tsk), and the agent's task path file and part files
// built from them for each "PropsResponse": one part "<ID>:main" per task, applied by
// replacing, and "TaskVersion" the repository's publication number.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "libs/spipe/package.h"

constexpr const char* SRV_TASKS_DIR = "tasks";

// `kstserver task add DIR TASKFILE [--agent GUID]`: stores the file under its [Task] TaskID.
// *why says why a file is refused (no or unusable TaskID, no TaskName, no [Schedule] Type).
KstStatus srv_TaskAdd(const std::string& dir, const std::string& file, const std::string& guid,
                      std::string* taskId, std::string* why);
// KST_E_NOT_FOUND when there is no such task for that scope.
KstStatus srv_TaskRemove(const std::string& dir, const std::string& taskId, const std::string& guid);
// Every task: "all" or the agent's GUID, the task ID, its name and kind.
struct SrvTaskRow {
  std::string sScope, sTaskId, sName, sType;
};
std::vector<SrvTaskRow> srv_TaskList(const std::string& dir);
// Adds "Task/TPath.ini" and one "Task/<ID>.ini" per task of the agent to the package, built
// in the agent's folder (DIR/agents/<GUID>/task-out). Nothing when no task was ever added.
KstStatus srv_AddAgentTasks(SpkgPackage* p, const std::string& dir, const std::string& guid,
                            uint64_t version, size_t* count);
// A task ID the agent takes: 1 to 9 letters, digits, "-" or "_".
bool srv_IsTaskId(const std::string& id);
// The sample task of the wide sample plugin that `init` writes (DIR/samples/KstSmplW.tsk).
std::string srv_SampleTask();
