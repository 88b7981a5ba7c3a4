// Agent properties: the incremental file "Props.ini" (rebuilt by every collection) and the full
// file "FullProps.ini" (kept and updated) in the agent directory, the collection that fills both,
// and the report packages built from them. Every call that touches the files takes the
// context's property-file lock (g_csProps in the service) for its whole run, so any thread may
// call; plugins' property writes run inside a collection, under that lock.
//
// The service's globals are reached through a PropsContext, so tests and benchmarks run the
// same code on a temporary agent directory.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "service/props/props_sysinfo.h"

constexpr const wchar_t* PROPS_INC_FILE = L"Props.ini";
constexpr const wchar_t* PROPS_FULL_FILE = L"FullProps.ini";
constexpr const wchar_t* PROPS_DELETE_KEY = L"##Delete##";
constexpr uint32_t PROPS_MSG_COLLECTING = 0x27;  // numbered log message at each collection

// One outgoing report, handed to the send queue. The queue's package table decides its
// duplicate check by its type.
struct PropsPackage {
  std::wstring szType;                                            // "PropsVersion", "FullProps", ...
  std::vector<std::pair<std::wstring, std::wstring>> infoItems;  // in order
  std::wstring szFileName;    // name of the one file inside the package ("Props.ini"), or empty
  std::string fileBuffer;     // its bytes: UTF-16LE with byte-order mark and a terminating zero
};

// The send queue as this module sees it. pfnQueue builds the queue's record, runs the duplicate
// check and either appends the package or drops it; it gives KST_OK in both cases and a
// failure only when the record could not be built.
struct PropsSender {
  std::function<KstStatus(PropsPackage&&)> pfnQueue;
};

// What a collection needs to know about one product plugin.
struct PropsPluginView {
  std::wstring szSoftwareID;
  std::wstring szPluginPath;     // the library file, for its version stamp
  std::wstring szLanguageCode;   // the product's language code
};

// Visits each registered product once, under the plugin list's lock, and gives the visitor the
// product and the result of its properties call (non-zero: properties delivered). The visitor's
// return is ignored.
using PropsPluginWalk =
    std::function<void(const std::function<void(const PropsPluginView&, int32_t nResult)>&)>;

struct PropsContext {
  std::wstring szInstallDir;       // agent directory: the property files, SiteInfo.ini, EvtFiltr.ini
  std::wstring szAgentDBDir;       // database directory: "Policy" and "Task" folders
  std::wstring szPlatform;         // the agent's platform text, "PlatformID"
  std::wstring szAgentSoftwareID;  // the agent's own product
  std::recursive_mutex* pLock = nullptr;             // the property-file lock; required
  const std::atomic<bool>* pbCommBroughtForward = nullptr;  // contact brought forward: full reports
  PropsSystemSource system;        // machine facts; props_MachineSystemSource() in the service
  PropsPluginWalk walkPlugins;     // empty: no plugin list yet (props_WalkNoPlugins)
  PropsSender sender;              // the send queue
  std::function<void(uint32_t nMessage)> pfnLogInfo;  // numbered log message; may be empty
  // Records "LastestPropsCollection" of a product in the deployment history; may be empty.
  std::function<void(const std::wstring& softwareId)> pfnStampHistory;
};

std::wstring props_IncPath(const PropsContext& ctx);
std::wstring props_FullPath(const PropsContext& ctx);

// Fills both files: versions, file versions, policy and task versions, system properties,
// plugin properties; drops from the full file the sections nobody reported. Always 0.
KstStatus props_Collect(const PropsContext& ctx);

// Steps of props_Collect, for the service and for tests; the caller holds the lock.
void props_MarkSections(const PropsContext& ctx);
void props_WriteVersions(const PropsContext& ctx);
void props_ReportFileVersions(const PropsContext& ctx);
void props_ReportTaskVersion(const PropsContext& ctx);
void props_CollectPlugins(const PropsContext& ctx);
void props_DropMarkedSections(const PropsContext& ctx);

// A product's property as the set-property callback stores it: the section is
// "<Software ID>\<section>"; the section's marker leaves "Props.ini"; a value that differs
// without regard to case from the full file's is written into "Props.ini" and then
// "FullProps.ini". True when the value is stored (unchanged counts); false for an empty
// name or a failed write. The caller holds the lock (plugins call it inside a collection).
bool props_SetProductProperty(const PropsContext& ctx, const std::wstring& softwareId,
                              const std::wstring& section, const std::wstring& key,
                              const std::wstring& value);

// After one plugin's properties call: "PluginVersion" and "Language" of "<ID>\General" when
// the call delivered (nResult non-zero). The caller holds the lock.
void props_ReportPluginGeneral(const PropsContext& ctx, const PropsPluginView& plugin,
                               int32_t nResult);

// The walk used while no plugin list exists: it visits nothing.
void props_WalkNoPlugins(const std::function<void(const PropsPluginView&, int32_t)>& visit);

// Language code reported for the agent's own product: "%04x" of the language identifier, or
// "0409" for anything but English, German, French, Japanese and Spanish.
std::wstring props_AgentLanguageCode(uint16_t nLangId);

// Queues "PropsVersion" with the incremental file's version; collects first when it has none.
// The status of the version read (after the collection when one ran).
KstStatus props_QueueVersion(const PropsContext& ctx);
// Queues "UpdateProps" (bUpdate), "FullProps" (bFull) or "IncProps". KST_E_FAIL when the file
// ("FullProps.ini" for bFull, else "Props.ini") is missing or empty, else the sender's status.
KstStatus props_QueueReport(const PropsContext& ctx, bool bUpdate, bool bFull);
// The server's "RequestProps": incremental when it holds this or the previous version (exact
// comparison) and the contact was not brought forward, else full.
void props_AnswerRequest(const PropsContext& ctx, const std::wstring& serverVersion);

// The report buffer of a property file's 8-bit text: FF FE, the text as UTF-16LE, two zero bytes.
std::string props_ReportBuffer(const std::string& fileText);
