// The event file writer shared by the agent (".evt" files) and by the programs that report
// events through ksevtinf.so and kstevent (".tef" files): the keys in their order, the time
// texts, the name drawn under the named mutex "KSTEVTINFMUTEX", the checksum key. Any thread
// of any process may call; the mutex orders the writers of one event directory.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/status.h"

constexpr const char* EVTINF_MUTEX_NAME = "KSTEVTINFMUTEX";
constexpr const char* EVTINF_TRIGGER_NAME = "KstEventTrigger";
// Longest wait for the mutex: a writer holds it only to draw a name and rename one file, so a
// holder that keeps it longer is stuck, and the event is given up rather than the caller.
constexpr uint32_t EVTINF_MUTEX_WAIT_MS = 30000;

struct EvtInfEvent {
  std::wstring sDir;              // the event directory; made when missing
  std::wstring sExtension;        // "evt" or "tef"
  std::wstring sAgentGuid;
  std::wstring sSoftwareVersion;  // "SoftwareVersion"
  int32_t nEventId = 0;
  int32_t nSeverity = 0;
  const wchar_t* pszDescription = nullptr;  // null fails; "" is accepted
  const wchar_t* pszParameters = nullptr;   // null fails; "" is accepted
  int64_t tNow = 0;                         // seconds since 1970: the time written
  // True for the agent: no event without the mutex. False for another account's program,
  // which may not open the service's mutex: it writes without it (see evtinf_WriteEventFile).
  bool bMutexRequired = true;
  // The first number tried for the name; 0: one that differs from call to call (tests fix it).
  uint32_t nFirstNumber = 0;
};

// Writes one event file: reserves a temporary name "qrv<hex>.tmp" in the directory (under the
// mutex), chooses the final name by giving it the extension, writes the keys as the profile
// writer lays them out with "CRC" (the checksum of the bytes without it) and renames it to the
// final name (under the mutex), so the final name only ever shows a finished file. A name whose ".evt" or ".tef" form exists is
// never used (the server receives both kinds as ".evt"), nor is a file in its way touched.
// The final rename never replaces a file, which keeps names unique also between writers
// without the mutex. KST_OK with *outPath (may be null) the file's path; KST_E_FAIL otherwise
// (nothing is left behind).
KstStatus evtinf_WriteEventFile(const EvtInfEvent& e, std::wstring* outPath);

// "%4d %2d %2d %02d:%02d:%02d" of a broken-down time: "2002  3  9 15:30:05".
std::wstring evtinf_FormatTime(const std::tm& t);

// What ksevtinf.so and kstevent do: one "tef" event file in <agentDir>/AgentDB/Event with the
// agent's GUID from its registry entry, then one release of the trigger semaphore (when the
// agent never ran, nobody waits and no count is kept). agentDir empty: the registry's
// "Installed Path", else `fallbackDir`. KST_OK when the file is in place (*outPath, may be
// null); KST_E_NOT_FOUND when no agent directory is known; KST_E_FAIL otherwise.
KstStatus evtinf_ReportEvent(const std::wstring& agentDir, const std::wstring& fallbackDir, int32_t nEventId,
                             int32_t nSeverity, const wchar_t* description, const wchar_t* parameters,
                             std::wstring* outPath);
