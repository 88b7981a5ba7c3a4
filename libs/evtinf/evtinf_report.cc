// A program's event: the agent directory, the tef file, the trigger.
#include <ctime>
#include <string>

#include "libs/evtinf/evtinf.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

constexpr const wchar_t* kAgentKey = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";

// A key that cannot be opened and a value that is missing or fails to read both give "", so
// callers take an empty result as "not known".
std::wstring AgentValue(const wchar_t* name) {
  RegKey key;
  std::wstring v;
  if (reg_OpenKey(REG_HKLM, kAgentKey, &key) != KST_OK || reg_GetString(&key, name, &v, 2000) != KST_OK) return {};
  return v;
}

}  // namespace

KstStatus evtinf_ReportEvent(const std::wstring& agentDir, const std::wstring& fallbackDir, int32_t nEventId,
                             int32_t nSeverity, const wchar_t* description, const wchar_t* parameters,
                             std::wstring* outPath) {
  if (outPath) outPath->clear();
  std::wstring dir = agentDir;
  if (dir.empty()) dir = AgentValue(L"Installed Path");
  if (dir.empty()) dir = fallbackDir;
  // Checked before the slashes are cut, since an empty directory would otherwise turn into the
  // path "/AgentDB/Event".
  if (dir.empty()) return KST_E_NOT_FOUND;
  while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
  EvtInfEvent e;
  e.sDir = dir + L"/AgentDB/Event";
  e.sExtension = L"tef";
  // An empty GUID does not stop the report: the key is then written with an empty value, as is
  // SoftwareVersion, which is not set here.
  e.sAgentGuid = AgentValue(L"AgentGUID");
  e.nEventId = nEventId;
  e.nSeverity = nSeverity;
  e.pszDescription = description;
  // Null texts are passed on unchecked, because evtinf_WriteEventFile refuses them before it
  // touches the disk.
  e.pszParameters = parameters;
  e.tNow = static_cast<int64_t>(std::time(nullptr));
  e.bMutexRequired = false;
  if (kst_failed(evtinf_WriteEventFile(e, outPath))) return KST_E_FAIL;
  // Opened, never made here: an object made by another account would keep the agent from
  // making its own.
  SyncHandle trigger;
  // Released only after the rename, so whoever wakes finds the finished file.
  if (sync_OpenNamedSemaphore(EVTINF_TRIGGER_NAME, &trigger) == KST_OK)
    kst_ignore(sync_ReleaseSemaphore(trigger.get(), 1), "the event is in place; the next contact takes it");
  return KST_OK;
}
