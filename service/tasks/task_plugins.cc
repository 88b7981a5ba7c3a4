#include "service/tasks/task_plugins.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/machine.h"
#include "platform/dylib.h"
#include "service/plugins/plugin_call.h"
#include "service/plugins/plugin_list.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/tasks_context.h"

namespace {

constexpr int32_t kMaxProducts = 10;  // the task's own product and nine dependencies

// What the task thread needs, owned jointly with the waiting caller: the thread may outlive
// the wait, so it keeps its own copy of the plugin record and its reference to the run.
struct TaskCall {
  PluginRecord record;
  std::wstring szTaskName;
  std::shared_ptr<TaskRunRecord> run;
  std::mutex m;
  std::condition_variable cv;
  bool bDone = false;
  bool bAbandoned = false;  // the caller stopped waiting: the run record is no longer written
};

void agent_TaskThread(std::shared_ptr<TaskCall> call) {
  kst_ignore(qvSO_ThreadAttach(), "per-thread bookkeeping");
  if (call->record.szSoftwareID[0] && !call->szTaskName.empty()) {
    uint32_t cookie = 0;
    kst_ignore(plugin_CallEnforceTask(&call->record, call->szTaskName, &cookie), "the result is not used");
    // A call that outlasted the wait keeps its cookie to itself: the scheduler has ended the run
    // without it (a plugin slot the plugin frees itself, or never).
    std::lock_guard<std::mutex> lock(call->m);
    if (!call->bAbandoned) call->run->pCookie = cookie;
  }
  if (tasks_Ctx().pfnTaskRan) tasks_Ctx().pfnTaskRan();
  {
    std::lock_guard<std::mutex> lock(call->m);
    call->bDone = true;
  }
  call->cv.notify_all();
  kst_ignore(qvSO_ThreadDetach(), "per-thread bookkeeping");
}

// Looks up the first record of the product; fn sees it with its library loaded and says
// whether the product is installed. A product that says it is not is taken out of the list.
bool with_installed(const std::wstring& softwareId,
                    const std::function<void(PluginRecord*, const PDylib&)>& fn, bool* loaded) {
  bool done = false, ok = false;
  plugin_Walk([&](PluginRecord* rec) {
    if (done || !text_EqualNoCase(rec->szSoftwareID, softwareId)) return false;
    done = true;
    PDylib lib;
    if (kst_failed(pdylib_Load(text_WideToUtf8(rec->szPluginPath), &lib))) return false;
    if (loaded) *loaded = true;
    if (!plugin_IsInstalled(rec, &lib)) return true;
    ok = true;
    if (fn) fn(rec, lib);
    return false;
  });
  return ok;
}

}  // namespace

std::wstring agent_TaskNameOf(const std::wstring& taskFile) {
  std::wstring name = taskFile.substr(taskFile.find_last_of(L'/') + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name.substr(0, 31);
}

KstStatus agent_RunTask(void*, const std::wstring& taskFile, const std::shared_ptr<TaskRunRecord>& run) {
  if (taskFile.empty() || !run) return KST_E_FAIL;
  auto call = std::make_shared<TaskCall>();
  call->szTaskName = agent_TaskNameOf(taskFile);
  call->run = run;
  std::wstring softwareId;
  if (kst_failed(taskini_Text(taskFile, L"Task", L"SoftwareID", TASK_TEXT_CHARS, L"", &softwareId)))
    return KST_E_FAIL;
  with_installed(softwareId, [&](PluginRecord* rec, const PDylib&) {
    if (kst_failed(plugin_OpenTaskRun(rec, run.get()))) return;
    call->record = *rec;
    std::thread(agent_TaskThread, call).detach();
    // The list's lock stays held while we wait, as for every call into a plugin.
    std::unique_lock<std::mutex> lock(call->m);
    if (!call->cv.wait_for(lock, std::chrono::milliseconds(TASK_CALL_WAIT_MS), [&] { return call->bDone; }))
      call->bAbandoned = true;
  }, nullptr);
  return KST_OK;
}

int32_t agent_CheckTaskPlugins(const std::wstring& taskFile) {
  if (taskFile.empty()) return 0;
  std::wstring own;
  if (kst_failed(taskini_Text(taskFile, L"Task", L"SoftwareID", TASK_TEXT_CHARS, L"", &own))) return 0;
  std::vector<std::wstring> ids{own};
  const int32_t n = taskini_Int(taskFile, L"Task Dependencies", L"NumberOfDependencies", 0);
  for (int32_t i = 0; i < n && static_cast<int32_t>(ids.size()) < kMaxProducts; ++i) {
    std::wstring dep;
    const std::wstring key = L"Dependency" + std::to_wstring(i);
    kst_ignore(taskini_Text(taskFile, L"Task Dependencies", key.c_str(), TASK_TEXT_CHARS, L"", &dep),
               "a missing dependency reads as empty");
    ids.push_back(dep);
  }
  for (const std::wstring& id : ids) {
    if (id.empty()) break;
    if (!with_installed(id, nullptr, nullptr)) return 0;
  }
  return 1;
}
