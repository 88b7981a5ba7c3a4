// The wake-up listener reached by the ordinals of its library.
#include "service/comm/http_listener.h"

#include <mutex>

#include "common/limits.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "libs/http/qvhttp32.h"
#include "libs/uaconv/uaconv.h"
#include "platform/netaddr.h"
#include "service/comm/asspipe_context.h"

std::atomic<int32_t> g_bHttpStarted{0};
std::atomic<int32_t> g_nHttpPort{0};

namespace {

std::atomic<const QvHttpProc*> g_pTestTable{nullptr};

// Start, stop, restart and shut-down come from the start-up, enforcement, incoming-package and
// window threads: one lock keeps them from interleaving (a stop twice, a start mid-restart),
// and between the shut-down's stop and the release nothing starts the listener again.
std::recursive_mutex g_muHttp;
bool g_bHttpShutDown = false;

template <typename Fn>
Fn Ordinal(int n) {
  const QvHttpProc* table = g_pTestTable.load();
  if (!table) table = qvhttp32_GetOrdinals();
  return table ? reinterpret_cast<Fn>(table[n]) : nullptr;
}

void*& Handle() { return *comm_Ctx().phHttpServer; }

std::wstring SiteValue(const std::wstring& site, const wchar_t* section, const wchar_t* key,
                       const wchar_t* fallback) {
  wchar_t v[KST_MAX_PATH];
  if (qrvmcomn_GetProfileStringW(section, key, fallback, v, KST_MAX_PATH, site.c_str()) < 0) return fallback;
  return v;
}

// Where the listener binds: Agent.ini [Network] "AgentHttpAddress" when set ("0.0.0.0" for
// every address), else the address this machine uses toward the master server, so that the
// server can reach it; all addresses when that route is unknown (no site, no network yet).
std::string ListenAddress() {
  std::wstring chosen = SiteValue(comm_AgentPath(L"Agent.ini"), L"Network", L"AgentHttpAddress", L"");
  if (!chosen.empty()) return StandardUtoA(chosen);
  const std::wstring site = comm_AgentPath(L"SiteInfo.ini");
  std::wstring server = SiteValue(site, SiteValue(site, L"SiteInfo", L"DefaultSite", L"").c_str(),
                                  L"MasterSiteServer", L"NULL");
  std::string host = StandardUtoA(SiteValue(site, server.c_str(), L"Address", L""));
  int port = qrvmcomn_GetProfileInt(server.c_str(), L"HttpsPort", 0, site.c_str());
  std::string ip;
  if (!host.empty() && port > 0 && port <= 65535 &&
      kst_succeeded(netaddr_SourceAddressToward(host, static_cast<uint16_t>(port), &ip)))
    return ip;
  return HTTP_ALL_ADDRESSES;
}

KstStatus StartOnSitePort() {
  if (g_bHttpStarted.load() || g_bHttpShutDown) return KST_E_FAIL;
  int32_t port = 0;
  if (kst_failed(http_ReadSitePort(&port))) return KST_E_FAIL;
  if (port <= 0) port = HTTP_DEFAULT_PORT;
  g_nHttpPort = port;
  auto start = Ordinal<QvHttpStartFn>(QVHTTP_ORDINAL_START);
  const std::string address = ListenAddress();
  KstStatus st = start ? KstStatus(start(Handle(), 2, 1, 0, address.c_str(), port, 5, 0)) : KST_E_FAIL;
  if (kst_succeeded(st) || st == KST_SP_PENDING) {
    g_bHttpStarted = 1;
    qrvmcomn_TracePrintfW(L"kstsvc", L"HTTP server started on port: %d", port);
    return KST_OK;
  }
  qrvmcomn_TracePrintfW(L"kstsvc", L"unable to start HTTP server on port: %d", port);
  return KST_E_FAIL;
}

}  // namespace

void http_SetOrdinalsForTest(const QvHttpProc* table) { g_pTestTable = table; }

KstStatus http_ReadSitePort(int32_t* port) {
  const std::wstring site = comm_AgentPath(L"SiteInfo.ini");
  wchar_t section[KST_MAX_PATH], server[KST_MAX_PATH];
  if (qrvmcomn_GetProfileStringW(L"SiteInfo", L"DefaultSite", L"", section, KST_MAX_PATH,
                                 site.c_str()) < 0)
    return KST_E_FAIL;
  if (qrvmcomn_GetProfileStringW(section, L"MasterSiteServer", L"NULL", server, KST_MAX_PATH,
                                 site.c_str()) < 0)
    return KST_E_FAIL;
  *port = qrvmcomn_GetProfileInt(server, L"AgentHttpPort", HTTP_DEFAULT_PORT, site.c_str());
  return KST_OK;
}

void http_Create() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  g_bHttpShutDown = false;
  // A document folder cut to fit would serve some other folder: then no listener at all. It is
  // a folder of its own, never the log folder: the agent's logs are not for any caller.
  const std::wstring dir = comm_Ctx().pfnInstallDir();
  if (dir.empty()) return;
  const std::string docs = StandardUtoA(dir + HTTP_DOCUMENT_FOLDER);
  if (docs.empty() || docs.size() >= KST_MAX_PATH) return;
  auto create = Ordinal<QvHttpCreateFn>(QVHTTP_ORDINAL_CREATE);
  if (!create) return;
  void* h = nullptr;
  if (kst_failed(create(&h, *comm_Ctx().phNet, *comm_Ctx().phWorkQueue, 0, docs.c_str(), 0, 0, 2)))
    return;
  Handle() = h;
  if (auto setOption = Ordinal<QvHttpSetOptionFn>(QVHTTP_ORDINAL_SET_OPTION)) {
    uint32_t one = 1;
    setOption(h, QVHTTP_OPT_ACCEPT_PACKAGES, &one, sizeof one);
  }
}

KstStatus http_Start() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  return StartOnSitePort();
}

KstStatus http_Stop() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  if (!g_bHttpStarted.load()) return KST_OK;
  auto stop = Ordinal<QvHttpStopFn>(QVHTTP_ORDINAL_STOP);
  KstStatus st = stop ? KstStatus(stop(Handle())) : KST_E_FAIL;
  g_bHttpStarted = 0;
  return st;
}

KstStatus http_Restart() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  if (!g_bHttpStarted.load()) return KST_OK;
  int32_t port = 0;
  if (kst_failed(http_ReadSitePort(&port))) return KST_E_FAIL;
  if (port <= 0 || port == g_nHttpPort.load()) return KST_OK;
  KstStatus st = http_Stop();
  if (kst_failed(st)) return st;
  return StartOnSitePort();
}

void http_StopForShutdown() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  g_bHttpShutDown = true;
  if (!Handle()) return;
  if (auto stop = Ordinal<QvHttpStopFn>(QVHTTP_ORDINAL_STOP)) stop(Handle());
  g_bHttpStarted = 0;
}

void http_Release() {
  std::lock_guard<std::recursive_mutex> lock(g_muHttp);
  g_bHttpShutDown = false;  // released: the next run's http_Create begins anew
  if (!Handle()) return;
  if (auto release = Ordinal<QvHttpReleaseFn>(QVHTTP_ORDINAL_RELEASE)) release(Handle());
  Handle() = nullptr;
  g_bHttpStarted = 0;
}
