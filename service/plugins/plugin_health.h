// What the service knows of each registered product beyond its record: the state of its entry
// and library (loaded, skipped and why, file missing, load failed, no exports, not installed,
// quarantined), the last call's duration and result, and the count of calls in a row that
// overran their budget. Kept by Software ID, so it outlives the records a reload replaces;
// published as a small file for `kstctl plugins`. Any thread may call; one mutex guards it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

struct PluginRecord;

struct PluginHealthEntry {
  std::wstring szSoftwareID;
  std::wstring szProductName;
  std::wstring szVersion;
  int32_t bUnicode = 0;
  std::wstring szState;          // "loaded", "skipped: ...", "file missing", "quarantined", ...
  int64_t nLastMs = -1;          // the last call's duration (load, call, unload); -1: none yet
  int32_t nLastResult = 0;
  int32_t nOverruns = 0;         // calls in a row that overran
  int32_t bQuarantined = 0;
  int32_t nRunning = 0;          // abandoned calls that have not returned yet
};

// A full load begins: entries that are neither quarantined nor still running a call go.
void plugin_HealthBeginLoad();
// The state of a product's entry, from its record (name, version, interface) when given.
void plugin_HealthSetState(const std::wstring& softwareId, const PluginRecord* rec,
                           const std::wstring& state);
void plugin_HealthRemove(const std::wstring& softwareId);
// Records a finished (or abandoned) call. True when this call quarantined the product.
bool plugin_HealthRecordCall(const std::wstring& softwareId, int64_t nMs, int32_t nResult,
                             bool bOverran);
// A call is left running after its budget; and, later, it returned at last.
void plugin_HealthCallAbandoned(const std::wstring& softwareId);
void plugin_HealthCallReturned(const std::wstring& softwareId);
bool plugin_HealthIsQuarantined(const std::wstring& softwareId);
// Whether an abandoned call of the product still runs.
bool plugin_HealthIsRunning(const std::wstring& softwareId);
// The product is loaded anew (load request, new library): quarantine and overruns are cleared.
void plugin_HealthRelease(const std::wstring& softwareId);

std::vector<PluginHealthEntry> plugin_HealthEntries();  // in Software ID order
// Writes the entries to the status path of the context (when it names one).
void plugin_HealthPublish();
// The published file's text: one line per product, tab-separated fields in the order of
// PluginHealthEntry, UTF-8. kstctl parses it with plugin_HealthParse.
std::string plugin_HealthFormat(const std::vector<PluginHealthEntry>& entries);
std::vector<PluginHealthEntry> plugin_HealthParse(const std::string& text);
// Forgets everything (tests, shut-down).
void plugin_HealthClear();

// Waits until no abandoned call runs any more, at most timeoutMs. True when none runs.
bool plugin_WaitAbandonedCalls(uint32_t timeoutMs);
