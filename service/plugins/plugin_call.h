// The service's calls into a product's plugin: properties, policy and task. A properties or
// policy call loads the library, asks whether the product is installed, calls the entry point
// of the record's interface with the matching callback and unloads the library, all on a
// thread of its own that the caller waits for at most the call budget. A call that overruns
// is logged; three overruns in a row quarantine the product (it is not called again until it
// is loaded anew). A call still running after its budget is abandoned: it keeps its library
// loaded and runs on, its property writes are refused, and the product is not called again
// while it runs.
#pragma once
#include <cstdint>
#include <string>

#include "service/plugins/plugin_record.h"

// The plugin's result; 0 when nothing was called (library missing, not installed, no entry
// point, quarantined, overran).
int32_t plugin_CallGetProperties(PluginRecord* rec);
// As above, then the "PluginVersion" check of the merged policy, which asks deployment for
// the policy's library when the file's version stamp differs.
int32_t plugin_CallEnforcePolicy(PluginRecord* rec);
// Runs the task call on the calling thread (the scheduler's task thread): no installed check,
// no budget. *pCookie gets what the plugin writes. 0 when nothing was called.
int32_t plugin_CallEnforceTask(const PluginRecord* rec, const std::wstring& taskName,
                               uint32_t* pCookie);

// A task run's own reference to the library and its three monitoring exports (each null when
// missing). KST_E_FAIL when the library does not load.
KstStatus plugin_OpenTaskRun(const PluginRecord* rec, TaskRunRecord* run);
// Frees the run's reference.
void plugin_CloseTaskRun(TaskRunRecord* run);
