// The property files as the running service uses them: the one wiring record that connects the
// collection and the reports to the service's globals, log, send queue and secure pipe, and the
// calls without a context that the main loop, the tray messages, start-up, the dial-up thread
// and the incoming-package handling make. The service sets the wiring once at start-up, before
// any worker thread runs; after that any thread may call (each call takes the property lock).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/status.h"
#include "service/props/props.h"

struct PropsAgentWiring {
  // Read at every call: start-up sets the identity and directories after the wiring.
  std::function<std::wstring()> pfnInstallDir;
  std::function<std::wstring()> pfnAgentDBDir;
  std::function<std::wstring()> pfnPlatform;
  std::function<std::wstring()> pfnAgentSoftwareID;
  std::recursive_mutex* pLock = nullptr;       // g_csProps; required
  std::function<bool()> pfnBroughtForward;     // g_bCommBroughtForward; empty: never
  std::function<void*()> pfnPipe;              // the secure pipe's handle, or null
  std::function<void(uint32_t nMessage)> pfnLogInfo;
  PropsPluginWalk walkPlugins;                 // empty: no plugin list
  std::function<void(const std::wstring& softwareId)> pfnStampHistory;  // may be empty
  // The machine's facts; when empty (no computer-name getter) the machine's own getters, with
  // the pipe's local address taken through pfnPipe.
  PropsSystemSource system;
  // The send queue; when empty the service's queue (props_SendQueueSender).
  PropsSender sender;
};

// Replaces the wiring. Only while no other thread uses the calls below.
void props_SetAgentWiring(PropsAgentWiring wiring);
// The context of one call, made from the wiring. Without a wiring (no lock) the directories
// are empty and the calls below do nothing and fail.
PropsContext props_AgentContext();

// The service's calls. props_Collect: 0 (KST_E_FAIL only without a wiring). props_QueueReport:
// a full ("FullProps", bFull) or incremental report. props_QueueUpdateReport: "UpdateProps"
// after a package from the server. props_AnswerRequest: the server's "RequestProps"; always 0
// with a wiring, as a report that cannot be built is not the server's fault.
KstStatus props_Collect();
KstStatus props_QueueVersion();
KstStatus props_QueueReport(int32_t bFull);
KstStatus props_QueueUpdateReport();
KstStatus props_AnswerRequest(std::wstring_view serverVersion);

// The service's send queue as a PropsSender: the package becomes a File2SendItem with its info
// items and the one buffer file, and goes through the queue's duplicate check. A package the
// check refuses is dropped and counts as queued (KST_OK); KST_E_FAIL when the record could not
// be built or no queue exists.
PropsSender props_SendQueueSender();
// The secure pipe's local address (qvSPIPE_GetLocalIPAddress) of the handle pfnPipe gives,
// as the system properties ask for it; KST_E_NOT_FOUND while there is no pipe.
std::function<KstStatus(std::string*)> props_PipeLocalAddress(std::function<void*()> pfnPipe);
