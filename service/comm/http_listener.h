// The agent's HTTP wake-up listener: made once at start-up through the listener library's
// ordinals, started on the port of the site file when the agent's policy enables pings,
// stopped, restarted when a new site file names another port, and released at shut-down.
// The handle lives in the service core (comm_Ctx().phHttpServer). Callers are the start-up,
// policy enforcement and incoming-package threads; one lock keeps their starts and stops apart,
// and between http_StopForShutdown and http_Release nothing starts the listener again.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "libs/http/qvhttp32.h"

constexpr int32_t HTTP_DEFAULT_PORT = 8081;
constexpr const char* HTTP_ALL_ADDRESSES = "0.0.0.0";
// The folder the listener serves to this machine's callers, under the agent directory.
constexpr const wchar_t* HTTP_DOCUMENT_FOLDER = L"/AgentDB/Http";

extern std::atomic<int32_t> g_bHttpStarted;  // set while the listener runs
extern std::atomic<int32_t> g_nHttpPort;     // the port it was last started on

// Makes the listener serving "<agent dir>/AgentDB/Http" and lets it accept packages. A failure
// leaves the handle null and is not reported (start-up goes on).
void http_Create();
// 0 when started now; KST_E_FAIL when it already ran, a site look-up failed or the start did.
KstStatus http_Start();
// The stop call's status when the listener ran, else 0.
KstStatus http_Stop();
// Restarts on the site file's port when it runs and the port changed; the last step's status
// (0 when nothing was to be done).
KstStatus http_Restart();
// Shut-down: the stop call on the handle whether or not it ran, then later the release.
void http_StopForShutdown();
void http_Release();

// The site file's port by its three look-ups: KST_OK with "AgentHttpPort" as it stands (8081
// when missing; a start takes 0 or less as 8081, a restart ignores it), or KST_E_FAIL when
// "DefaultSite" or "MasterSiteServer" cannot be read.
KstStatus http_ReadSitePort(int32_t* port);

// Test seam: the ordinal table to call instead of the library's (null: the library's again).
void http_SetOrdinalsForTest(const QvHttpProc* table);
