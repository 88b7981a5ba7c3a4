/*
 * Tracks the health of plugins by Software ID, apart from the records, so that a quarantine or a
 * running call survives a reload. Callers report states and finished calls; enough overruns in a
 * row turn into a quarantine that lasts until plugin_HealthRelease or until the entry is erased. A
 * call left running is counted twice, in its entry and in a process-wide total, and its return
 * must be reported once to bring both down. Publishing copies the entries under the mutex and
 * writes the file after letting it go.
 */
#include "service/plugins/plugin_health.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/plugin_record.h"

namespace {

std::mutex g_mutex;
std::map<std::wstring, PluginHealthEntry> g_entries;  // by folded Software ID
// Atomic because plugin_WaitAbandonedCalls polls it without the mutex.
std::atomic<int32_t> g_nRunningCalls{0};

// Finds or creates the entry; the caller must hold g_mutex, and the reference is good only while
// it does. The first spelling of the ID is the one kept for display.
PluginHealthEntry& entry(const std::wstring& id) {
  PluginHealthEntry& e = g_entries[text_FoldCase(id)];
  if (e.szSoftwareID.empty()) e.szSoftwareID = id;
  return e;
}

// A tab or line break inside a value would shift the columns or split the row for
// plugin_HealthParse, so they become spaces.
std::string field(const std::wstring& s) {
  std::string u = text_WideToUtf8(s);
  for (char& c : u)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return u;
}

}  // namespace

void plugin_HealthBeginLoad() {
  std::lock_guard<std::mutex> l(g_mutex);
  for (auto it = g_entries.begin(); it != g_entries.end();)
    it = (it->second.bQuarantined || it->second.nRunning) ? std::next(it) : g_entries.erase(it);
}

// Without a record the name, version and interface of an earlier call stay. A quarantined product
// that loads again still shows "quarantined"; other states, such as "unloaded", are shown as
// given.
void plugin_HealthSetState(const std::wstring& id, const PluginRecord* rec, const std::wstring& state) {
  std::lock_guard<std::mutex> l(g_mutex);
  PluginHealthEntry& e = entry(id);
  if (rec) {
    e.szProductName = rec->szProductName;
    e.szVersion = rec->szVersion;
    e.bUnicode = rec->bUnicode;
  }
  e.szState = e.bQuarantined && state == L"loaded" ? L"quarantined" : state;
}

// An entry with a call still running stays, so that plugin_HealthCallReturned finds it and
// plugin_HealthIsRunning keeps answering true.
void plugin_HealthRemove(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_entries.find(text_FoldCase(id));
  if (it != g_entries.end() && !it->second.nRunning) g_entries.erase(it);
}

bool plugin_HealthRecordCall(const std::wstring& id, int64_t nMs, int32_t nResult, bool bOverran) {
  std::lock_guard<std::mutex> l(g_mutex);
  PluginHealthEntry& e = entry(id);
  // A negative duration means nothing was measured: the last duration and result stay, but the
  // overrun count below is still updated.
  if (nMs >= 0) {
    e.nLastMs = nMs;
    e.nLastResult = nResult;
  }
  // One call within budget starts the count again. With a limit of 3, overrun, overrun, in time,
  // overrun, overrun, overrun counts 1, 2, 0, 1, 2, 3, and only the sixth call returns true. Later
  // overruns return false, since the product is already quarantined.
  e.nOverruns = bOverran ? e.nOverruns + 1 : 0;
  if (e.bQuarantined || e.nOverruns < PLUGIN_QUARANTINE_OVERRUNS) return false;
  e.bQuarantined = 1;
  e.szState = L"quarantined";
  return true;
}

void plugin_HealthCallAbandoned(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  ++entry(id).nRunning;
  ++g_nRunningCalls;
}

void plugin_HealthCallReturned(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_entries.find(text_FoldCase(id));
  if (it != g_entries.end() && it->second.nRunning > 0) --it->second.nRunning;
  --g_nRunningCalls;
}

bool plugin_HealthIsQuarantined(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_entries.find(text_FoldCase(id));
  return it != g_entries.end() && it->second.bQuarantined;
}

bool plugin_HealthIsRunning(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_entries.find(text_FoldCase(id));
  return it != g_entries.end() && it->second.nRunning > 0;
}

// Leaves szState as it is; the next plugin_HealthSetState replaces the text.
void plugin_HealthRelease(const std::wstring& id) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_entries.find(text_FoldCase(id));
  if (it == g_entries.end()) return;
  it->second.bQuarantined = 0;
  it->second.nOverruns = 0;
}

std::vector<PluginHealthEntry> plugin_HealthEntries() {
  std::lock_guard<std::mutex> l(g_mutex);
  std::vector<PluginHealthEntry> out;
  for (const auto& [k, e] : g_entries) out.push_back(e);
  return out;
}

std::string plugin_HealthFormat(const std::vector<PluginHealthEntry>& entries) {
  std::string text;
  for (const PluginHealthEntry& e : entries) {
    text += field(e.szSoftwareID) + '\t' + field(e.szProductName) + '\t' + field(e.szVersion) +
            '\t' + (e.bUnicode ? "wide" : "8-bit") + '\t' + field(e.szState) + '\t' +
            std::to_string(e.nLastMs) + '\t' + std::to_string(e.nLastResult) + '\t' +
            std::to_string(e.nOverruns) + '\n';
  }
  return text;
}

// Reads back what plugin_HealthFormat wrote. bQuarantined has no column and is derived from the
// state; nRunning has none either and stays 0.
std::vector<PluginHealthEntry> plugin_HealthParse(const std::string& text) {
  std::vector<PluginHealthEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    // a may equal end, so an empty last field still counts: "x" and a tab before the line break
    // give two fields, "x" and "". The step to end + 1 then ends the loop.
    for (size_t a = pos; a <= end;) {
      size_t b = text.find('\t', a);
      if (b == std::string::npos || b > end) b = end;
      f.push_back(text.substr(a, b - a));
      a = b + 1;
    }
    pos = end + 1;
    // A short or cut line is skipped; fields after the eighth are ignored.
    if (f.size() < 8) continue;
    PluginHealthEntry e;
    e.szSoftwareID = text_Utf8ToWide(f[0]);
    e.szProductName = text_Utf8ToWide(f[1]);
    e.szVersion = text_Utf8ToWide(f[2]);
    e.bUnicode = f[3] == "wide";
    e.szState = text_Utf8ToWide(f[4]);
    e.nLastMs = std::atoll(f[5].c_str());
    e.nLastResult = std::atoi(f[6].c_str());
    e.nOverruns = std::atoi(f[7].c_str());
    e.bQuarantined = e.szState == L"quarantined";
    out.push_back(std::move(e));
  }
  return out;
}

void plugin_HealthPublish() {
  const std::string path = plugin_Ctx().pfnStatusPath();
  if (path.empty()) return;
  // A status file for a tool: no flush to disk, a reader sees the old or the new one.
  const std::string text = plugin_HealthFormat(plugin_HealthEntries());
  // Only a view: text must live until the write returns.
  const std::string_view part(text);
  kst_ignore(pfile_ReplaceAtomicParts(path, std::span<const std::string_view>(&part, 1), 0, nullptr), "a status for tools; the next change publishes it again");
}

void plugin_HealthClear() {
  std::lock_guard<std::mutex> l(g_mutex);
  for (auto it = g_entries.begin(); it != g_entries.end();)
    it = it->second.nRunning ? std::next(it) : g_entries.erase(it);
}

bool plugin_WaitAbandonedCalls(uint32_t timeoutMs) {
  // Counts the sleeps, not the clock. With a timeout of 25 the total is looked at after 0, 10, 20
  // and 30 ms before it gives up; with 0 it answers at once.
  for (uint32_t waited = 0; g_nRunningCalls.load() > 0; waited += 10) {
    if (waited >= timeoutMs) return false;
    pthr_SleepMs(10);
  }
  return true;
}
