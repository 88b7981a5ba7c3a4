/*
 * Holds one process-wide record, built from defaults on first use and replaced as a whole by each
 * install.
 */
#include "service/tasks/tasks_context.h"

#include <memory>

#include "platform/clock.h"
#include "platform/idle.h"

namespace {

TasksContext Defaults() {
  TasksContext c;
  c.pfnInfo = [](uint32_t, std::wstring_view) {};
  c.pfnLog = [](const std::wstring&) {};
  c.pfnUptimeMs = [] { return pclock_UptimeMs(); };
  c.pfnInputStamp = [](int64_t* s) { return pidle_InputStamp(s); };
  return c;
}

std::shared_ptr<const TasksContext>& Slot() {
  static std::shared_ptr<const TasksContext> ctx = std::make_shared<const TasksContext>(Defaults());
  return ctx;
}

}  // namespace

// The reference lasts only until the next tasks_SetContext; copy the record to keep it longer.
const TasksContext& tasks_Ctx() { return *Slot(); }

void tasks_SetContext(TasksContext ctx) {
  const TasksContext d = Defaults();
  // These four can then be called without a test; pfnTaskRan and the list pointers get no default
  // and may stay empty.
  if (!ctx.pfnInfo) ctx.pfnInfo = d.pfnInfo;
  if (!ctx.pfnLog) ctx.pfnLog = d.pfnLog;
  if (!ctx.pfnUptimeMs) ctx.pfnUptimeMs = d.pfnUptimeMs;
  if (!ctx.pfnInputStamp) ctx.pfnInputStamp = d.pfnInputStamp;
  Slot() = std::make_shared<const TasksContext>(std::move(ctx));
}

std::wstring tasks_TaskDir() { return tasks_Ctx().szAgentDBDir + L"/Task"; }
