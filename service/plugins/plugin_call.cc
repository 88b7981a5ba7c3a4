// The call sequences of the properties, policy and task calls, and the budget of the first
// two. The call's thread works on a copy of what it needs, never on the record: an abandoned
// call may outlive the record, the list and the caller's scope.
#include "service/plugins/plugin_call.h"

#include <memory>
#include <mutex>

#include "common/text.h"
#include "kestrane/plugin.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "libs/uaconv/uaconv.h"
#include "platform/dylib.h"
#include "platform/thread.h"
#include "service/plugins/pathvar.h"
#include "service/plugins/plugin_callbacks.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_health.h"
#include "service/plugins/plugin_list.h"

namespace {

// Selects the entry point, the callback and the info message; the budget, health and logging steps
// are shared by both kinds.
enum class Kind { kProperties, kPolicy };

// Shared by the caller and the call's thread.
struct CallJob {
  // The fields down to tStart are filled before the thread starts and not changed afterwards, so
  // both threads read them without the mutex.
  Kind kind;
  std::string szPath;
  std::wstring szSoftwareID;
  std::wstring szProductName;
  bool bUnicode = false;
  PathvarCallProduct product;  // for the variables the 8-bit callbacks expand
  // Copies of the context's functions, so that the thread does not go back to the context after
  // the caller has left.
  std::function<void(uint32_t, std::wstring_view)> pfnInfo;
  std::function<void(std::wstring_view)> pfnLog;
  std::function<int64_t()> pfnNowMs;
  int64_t tStart = 0;
  // Outcome, written by the call's thread before it ends.
  int32_t nResult = 0;
  // At most one of the three is set; none is set when the library loaded and the product did not
  // report itself as absent.
  bool bMissing = false, bNotInstalled = false, bLoadFailed = false;
  std::string szLoadError;
  // The hand-over between the two threads: the call's thread sets bDone when it is through;
  // the caller sets bAbandoned when the budget ran out first. Whoever comes second knows.
  std::mutex mutex;
  bool bDone = false;
  bool bAbandoned = false;
};

// Null when the export is missing. run_call and plugin_CallEnforceTask ask for a plain void*,
// since the real type depends on the interface and is cast at the call.
template <typename Fn>
Fn symbol(const PDylib& lib, const char* name) {
  void* p = nullptr;
  return kst_succeeded(pdylib_Symbol(lib, name, &p)) ? reinterpret_cast<Fn>(p) : nullptr;
}

// Runs on the call's own thread and leaves its outcome in the job. A way out before the entry
// point leaves nResult at 0.
void run_call(CallJob& job) {
  PDylib lib;
  PDylibError err;
  if (kst_failed(pdylib_Load(job.szPath, &lib, &err))) {
    // The difference matters to the caller: a missing file unregisters the product, while any
    // other load error leaves it registered.
    job.bMissing = err.nSystemError == PDYLIB_ERROR_MOD_NOT_FOUND;
    job.bLoadFailed = !job.bMissing;
    job.szLoadError = err.text;
    return;
  }
  auto installed = symbol<KsIsSoftwareInstalled>(lib, KSPLUGIN_NAME_IS_SOFTWARE_INSTALLED);
  // A library without this export counts as installed; an answer of 0 is what stops the call.
  if (installed && installed() == 0) {
    job.bNotInstalled = true;
    return;
  }
  const bool props = job.kind == Kind::kProperties;
  const char* name = props ? (job.bUnicode ? KSPLUGIN_NAME_GET_PROPERTIES_W : KSPLUGIN_NAME_GET_PROPERTIES)
                           : (job.bUnicode ? KSPLUGIN_NAME_ENFORCE_POLICY_W : KSPLUGIN_NAME_ENFORCE_POLICY);
  void* entry = symbol<void*>(lib, name);
  if (!entry) return;
  job.pfnInfo(props ? 0x24 : 0x25, job.szProductName);
  // 259 bytes leave room for a terminator in 260. product_of cuts the ID in the same way, so an ID
  // the plugin hands back still matches the product in the scope.
  const std::string id8 = StandardUtoA(job.szSoftwareID).substr(0, 259);
  // Has to be set on this thread, because the pointer behind it is thread-local. It is declared
  // after lib and so ends before lib does.
  PathvarCallScope scope(&job.product);
  if (props) {
    job.nResult = job.bUnicode
                      ? reinterpret_cast<KsGetPropertiesW>(entry)(job.szSoftwareID.c_str(), plugin_SetPropertyW)
                      : reinterpret_cast<KsGetPropertiesA>(entry)(id8.c_str(), plugin_SetPropertyA);
  } else {
    job.nResult = job.bUnicode
                      ? reinterpret_cast<KsEnforcePolicyW>(entry)(job.szSoftwareID.c_str(), plugin_GetPolicyValueW)
                      : reinterpret_cast<KsEnforcePolicyA>(entry)(id8.c_str(), plugin_GetPolicyValueA);
  }
}

PathvarCallProduct product_of(const PluginRecord* rec) {
  return {StandardUtoA(rec->szSoftwareID).substr(0, 259), rec->szLanguage, rec->szLanguageCode};
}

std::wstring ms_text(int64_t ms) { return std::to_wstring(ms) + L" ms"; }

// Starts the call on its own thread, waits for the budget at most, then either abandons it or
// evaluates the job. Quarantined products and those whose last call still runs are turned away
// before a thread is made.
int32_t bounded_call(PluginRecord* rec, Kind kind) {
  const PluginContext& ctx = plugin_Ctx();
  const std::wstring id = rec->szSoftwareID;
  if (plugin_HealthIsQuarantined(id)) return 0;
  if (plugin_HealthIsRunning(id)) {
    // Its last call has not returned: calling again would only pile up threads.
    if (plugin_HealthRecordCall(id, -1, 0, true))
      ctx.pfnLog(L"The plugin of " + id + L" is quarantined: its call still runs after its budget.");
    return 0;
  }
  // Caller and thread each hold a reference, so the job lives until the later of the two is
  // through with it.
  auto job = std::make_shared<CallJob>();
  job->kind = kind;
  job->szPath = text_WideToUtf8(rec->szPluginPath);
  job->szSoftwareID = id;
  job->szProductName = rec->szProductName;
  job->bUnicode = rec->bUnicode != 0;
  job->product = product_of(rec);
  job->pfnInfo = ctx.pfnInfo;
  job->pfnLog = ctx.pfnLog;
  job->pfnNowMs = ctx.pfnNowMs;
  job->tStart = ctx.pfnNowMs();
  const uint32_t budget = ctx.pfnBudgetMs();

  // Property writes are taken while the caller waits; closing the gate ends them.
  const uint64_t gate = kind == Kind::kProperties ? plugin_OpenPropertyGate(id) : 0;
  PThread thread;
  if (kst_failed(pthr_Start([job] {
        run_call(*job);
        bool abandoned;
        {
          std::lock_guard<std::mutex> l(job->mutex);
          job->bDone = true;
          abandoned = job->bAbandoned;
        }
        // Not abandoned means that the caller still waits and will evaluate the job itself.
        if (!abandoned) return;
        const int64_t ms = job->pfnNowMs() - job->tStart;
        job->pfnLog(L"The abandoned call of " + job->szSoftwareID + L" returned after " + ms_text(ms) + L".");
        // Comes after the log line, so whoever learns of the return from here can already find
        // that line.
        plugin_HealthCallReturned(job->szSoftwareID);
      }, &thread))) {
    plugin_ClosePropertyGate(gate);
    return 0;
  }
  bool abandoned = false;
  // A timeout alone does not decide: the thread may finish between it and the lock. With bDone set
  // by then, the call counts as returned and its result is kept.
  if (pthr_Join(thread, budget) == KST_E_TIMEOUT) {
    std::lock_guard<std::mutex> l(job->mutex);
    if (!job->bDone) {
      job->bAbandoned = abandoned = true;
      plugin_HealthCallAbandoned(id);  // before the thread can report its return
    }
  }
  // Reached by abandoned and finished calls alike, before the outcome is evaluated; a policy call
  // passes its 0.
  plugin_ClosePropertyGate(gate);
  const int64_t ms = ctx.pfnNowMs() - job->tStart;
  if (abandoned) {
    ctx.pfnLog(L"The call of " + id + L" still runs after its budget of " + ms_text(budget) +
               L"; it is left running and its results are ignored.");
    if (plugin_HealthRecordCall(id, ms, 0, true))
      ctx.pfnLog(L"The plugin of " + id + L" is quarantined after " +
                 std::to_wstring(PLUGIN_QUARANTINE_OVERRUNS) + L" overruns in a row.");
    plugin_HealthPublish();
    return 0;
  }
  kst_ignore(pthr_Join(thread, PTHR_INFINITE), "it is through its call; at most its last steps remain");

  // The outcome is read without the mutex: the thread writes it before it sets bDone or ends, and
  // this point is reached after one of the two.
  if (job->bMissing || job->bNotInstalled) {
    if (job->bMissing)
      ctx.pfnLog(L"The plugin library of " + id + L" is missing; the product is unregistered.");
    kst_ignore(plugin_Unregister(id), "a product left registered is probed again at the next load");
    // Marks the record itself too, as unregistering by ID does not touch rec here.
    rec->bNotInstalled = 1;
    plugin_HealthSetState(id, rec, job->bMissing ? L"file missing" : L"not installed");
  } else if (job->bLoadFailed) {
    ctx.pfnLog(L"The plugin library of " + id + L" does not load: " + text_Utf8ToWide(job->szLoadError));
    plugin_HealthSetState(id, rec, L"load failed: " + text_Utf8ToWide(job->szLoadError));
  }
  // Applies to calls that did return, so the result below still counts. Exactly the budget is no
  // overrun: 300 ms of 300 passes, 301 does not.
  const bool overran = ms > int64_t(budget);
  if (overran) ctx.pfnLog(L"The call of " + id + L" took " + ms_text(ms) + L", more than its budget.");
  // Also reached after a failed load, which is recorded with the result 0 and the time it took.
  if (plugin_HealthRecordCall(id, ms, job->nResult, overran))
    ctx.pfnLog(L"The plugin of " + id + L" is quarantined after " +
               std::to_wstring(PLUGIN_QUARANTINE_OVERRUNS) + L" overruns in a row.");
  return job->nResult;
}

}  // namespace

int32_t plugin_CallGetProperties(PluginRecord* rec) {
  return rec ? bounded_call(rec, Kind::kProperties) : 0;
}

// The version check follows whatever the call gave, so a quarantined or missing library can still
// be replaced by a download.
int32_t plugin_CallEnforcePolicy(PluginRecord* rec) {
  if (!rec) return 0;
  const int32_t result = bounded_call(rec, Kind::kPolicy);
  rec->nLastEnforceResult = result;
  // The version the policy wants, checked whether or not the library loaded.
  const std::wstring policy = plugin_MergedPolicyPath();
  if (policy.empty()) return result;
  wchar_t wanted[PLUGIN_PATH_CHARS] = {};
  qrvmcomn_GetProfileStringW(rec->szSoftwareID, L"PluginVersion", L"", wanted, PLUGIN_PATH_CHARS,
                             policy.c_str());
  // A policy that names no version asks for nothing.
  if (!wanted[0]) return result;
  wchar_t stamp[PLUGIN_PATH_CHARS] = {};
  kst_ignore(qrvmcomn_GetFileResourceVersionStamp(rec->szPluginPath, stamp, PLUGIN_PATH_CHARS), "no stamp compares unequal: the download is asked for");
  if (!text_EqualNoCase(wanted, stamp))
    kst_ignore(plugin_Ctx().pfnRequestPluginDownload(rec->szSoftwareID), "asked again at the next check");
  return result;
}

// The library reference taken here ends on return. A task that goes on running needs the one from
// plugin_OpenTaskRun, taken beforehand.
int32_t plugin_CallEnforceTask(const PluginRecord* rec, const std::wstring& taskName, uint32_t* pCookie) {
  if (!rec || !pCookie) return 0;
  PDylib lib;
  if (kst_failed(pdylib_Load(text_WideToUtf8(rec->szPluginPath), &lib))) return 0;
  void* entry = symbol<void*>(lib, rec->bUnicode ? KSPLUGIN_NAME_ENFORCE_TASK_W : KSPLUGIN_NAME_ENFORCE_TASK);
  if (!entry) return 0;
  plugin_Ctx().pfnInfo(0x26, rec->szProductName);
  // Declared before the scope, which keeps a pointer to it, so that it is destroyed after the
  // scope.
  const PathvarCallProduct product = product_of(rec);
  PathvarCallScope scope(&product);
  if (rec->bUnicode)
    return reinterpret_cast<KsEnforceTaskW>(entry)(rec->szSoftwareID, taskName.c_str(),
                                                   plugin_GetTaskSettingW, pCookie);
  const std::string id8 = StandardUtoA(rec->szSoftwareID).substr(0, 259);
  const std::string task8 = StandardUtoA(taskName).substr(0, 259);
  return reinterpret_cast<KsEnforceTaskA>(entry)(id8.c_str(), task8.c_str(), plugin_GetTaskSettingA, pCookie);
}

// On failure the run is left unchanged. hPluginModule is overwritten without being freed, so a run
// that is already open has to be closed first.
KstStatus plugin_OpenTaskRun(const PluginRecord* rec, TaskRunRecord* run) {
  if (!rec || !run) return KST_E_FAIL;
  auto lib = std::make_unique<PDylib>();
  if (kst_failed(pdylib_Load(text_WideToUtf8(rec->szPluginPath), lib.get()))) return KST_E_FAIL;
  run->pfnGetTaskStatus = symbol<KsGetTaskStatus>(*lib, KSPLUGIN_NAME_GET_TASK_STATUS);
  run->pfnStopTask = symbol<KsStopTask>(*lib, KSPLUGIN_NAME_STOP_TASK);
  run->pfnFreeCookie = symbol<KsFreeCookie>(*lib, KSPLUGIN_NAME_FREE_COOKIE);
  // Ownership passes to the run as a raw pointer, which plugin_CloseTaskRun deletes.
  run->hPluginModule = lib.release();
  return KST_OK;
}

// The three function pointers point into the library, so the cookie has to be freed before this.
// The reset clears them and the cookie and makes a second close do nothing.
void plugin_CloseTaskRun(TaskRunRecord* run) {
  if (!run || !run->hPluginModule) return;
  delete run->hPluginModule;
  *run = TaskRunRecord{};
}
