// The agent's two scheduler callbacks: running a task in its product's plugin, and checking
// that a task's product and its dependencies are registered and installed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "service/plugins/plugin_record.h"

constexpr uint32_t TASK_CALL_WAIT_MS = 30000;

// Fills *run with the plugin's module and monitoring exports and starts the plugin's task call
// on a thread of its own, waiting up to TASK_CALL_WAIT_MS for it. KST_E_FAIL for an empty
// file name or no run context; KST_OK otherwise, also when nothing could be called.
KstStatus agent_RunTask(void* context, const std::wstring& taskFile,
                        const std::shared_ptr<TaskRunRecord>& run);
// 1 when every product the task needs is registered, loads and is installed, else 0.
int32_t agent_CheckTaskPlugins(const std::wstring& taskFile);
// The task name the plugin is given: the file name without directory and extension.
std::wstring agent_TaskNameOf(const std::wstring& taskFile);
