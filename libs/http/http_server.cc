// The listener object, its five calls and the request handling on libmicrohttpd.
//
// Divided into: the object and its locks; serving files; receiving packages; the request
// dispatcher; the five calls and the ordinal table; the two plain functions.
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/limits.h"
#include "common/status.h"
#include "libs/http/http_deadlines.h"
#include "libs/http/http_files.h"
#include "libs/http/qvhttp32.h"
#include "platform/file.h"
#include "platform/netaddr.h"

namespace {

constexpr uint32_t kMagicLive = 0x51564854;  // marks a handle that was not released
constexpr uint32_t kMaxThreads = 16;
constexpr int32_t kMaxConnections = 1024;
constexpr unsigned kConnectionTimeoutSec = 10;  // an idle client cannot hold a slot for long
// One address may hold all but this many of the slots, so trickling clients from one address
// leave room for the server's pings. Not fewer: a client's closed connections count until the
// listener has noticed the close, so a tighter limit would turn away quick successive requests.
constexpr int32_t kSlotsKeptFromOnePeer = 2;
constexpr size_t kFileBlock = 32 * 1024;

struct QvHttpServer {
  uint32_t nMagic = kMagicLive;
  std::string sDocFolder;
  void* pNetwork = nullptr;    // kept for the pipe; the listener itself does not use them
  void* pWorkQueue = nullptr;
  uint32_t nThreads = 1;
  std::atomic<bool> bAcceptPackages{false};
  std::atomic<uint32_t> nMaxPackage{QVHTTP_DEFAULT_MAX_PACKAGE};
  std::atomic<uint32_t> nRequestSeconds{QVHTTP_DEFAULT_REQUEST_SECONDS};
  HttpDeadlines* pDeadlines = nullptr;  // while the daemon runs
  // Requests hold it shared while they call the handler; registration holds it exclusive,
  // so replacing the handler waits for calls of the old one to end.
  std::shared_mutex handlerLock;
  QvHttpPackageHandler pfnHandler = nullptr;
  void* pHandlerCtx = nullptr;
  MHD_Daemon* pDaemon = nullptr;  // controlling thread only
};

// One request: made when its request line arrives, freed when it completes.
struct HttpRequest {
  std::string sRawTarget;
  bool bSeen = false;     // the dispatcher has been called once
  bool bStarted = false;  // its headers are in (their deadline is replaced by the body's)
  bool bTooBig = false;   // the body outgrew the package limit
  std::string sBody;
};

QvHttpServer* AsServer(void* h) {
  auto* s = static_cast<QvHttpServer*>(h);
  return (s != nullptr && s->nMagic == kMagicLive) ? s : nullptr;
}

MHD_Result QueueText(MHD_Connection* c, unsigned code, const char* text) {
  MHD_Response* r = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                    MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
  MHD_Result ok = MHD_queue_response(c, code, r);
  MHD_destroy_response(r);
  return ok;
}

// ---- serving files ----

struct OpenFile {
  PFilePtr f;
};

ssize_t ReadFileBlock(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* of = static_cast<OpenFile*>(cls);
  size_t n = 0;
  // A file cut shorter while it is sent ends the response with an error, never with garbage.
  if (pfile_ReadAt(of->f.get(), pos, buf, max, &n) != KST_OK || n == 0)
    return MHD_CONTENT_READER_END_WITH_ERROR;
  return static_cast<ssize_t>(n);
}

void CloseFile(void* cls) { delete static_cast<OpenFile*>(cls); }

MHD_Result ServeFile(QvHttpServer* s, MHD_Connection* c, const HttpRequest& req) {
  // The folder is for this machine's own callers; the network only ever reaches "/ping".
  const MHD_ConnectionInfo* peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (peer == nullptr || !netaddr_IsLoopback(peer->client_addr))
    return QueueText(c, MHD_HTTP_FORBIDDEN, "Forbidden");
  std::string path;
  KstStatus st = httpfile_DecodeTarget(req.sRawTarget, &path);
  if (st == KST_E_INVALID_ARG) return QueueText(c, MHD_HTTP_BAD_REQUEST, "Bad Request");
  std::string file;
  if (kst_failed(st) || kst_failed(httpfile_Resolve(s->sDocFolder, path, &file))) {
    return QueueText(c, MHD_HTTP_NOT_FOUND, "Not Found");
  }
  PFilePtr f;
  uint64_t size = 0;
  if (pfile_Open(file, PFILE_OPEN_READ, &f) != KST_OK || pfile_Size(f.get(), &size) != KST_OK)
    return QueueText(c, MHD_HTTP_NOT_FOUND, "Not Found");
  auto* of = new OpenFile{std::move(f)};
  MHD_Response* r = MHD_create_response_from_callback(size, kFileBlock,
                                                      ReadFileBlock, of, CloseFile);
  if (r == nullptr) {
    CloseFile(of);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, httpfile_ContentType(file));
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

// ---- receiving packages ----

MHD_Result DeliverPackage(QvHttpServer* s, MHD_Connection* c, const HttpRequest& req) {
  int32_t rc;
  {
    std::shared_lock lock(s->handlerLock);
    if (s->pfnHandler == nullptr) return QueueText(c, MHD_HTTP_SERVICE_UNAVAILABLE, "No Handler");
    rc = s->pfnHandler(s->pHandlerCtx, reinterpret_cast<const uint8_t*>(req.sBody.data()),
                       req.sBody.size());
  }
  return rc >= 0 ? QueueText(c, MHD_HTTP_OK, "OK") : QueueText(c, MHD_HTTP_FORBIDDEN, "Refused");
}

MHD_Result ReceivePackage(QvHttpServer* s, MHD_Connection* c, HttpRequest* req,
                          const char* upload, size_t* uploadSize) {
  const uint32_t limit = s->nMaxPackage.load();
  if (!req->bSeen) {
    std::string path;
    if (!s->bAcceptPackages.load() || kst_failed(httpfile_DecodeTarget(req->sRawTarget, &path)) ||
        path != QVHTTP_PING_PATH) {
      return QueueText(c, MHD_HTTP_NOT_FOUND, "Not Found");
    }
    // Refuse a declared oversize body before reading it (no "100 Continue" is sent then).
    const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (len != nullptr && std::strtoull(len, nullptr, 10) > limit) {
      return QueueText(c, MHD_HTTP_CONTENT_TOO_LARGE, "Too Large");
    }
    req->bSeen = true;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (!req->bTooBig && req->sBody.size() + *uploadSize <= limit) {
      req->sBody.append(upload, *uploadSize);
    } else {
      // Undeclared (chunked) bodies: drop the rest and answer once the body has ended.
      req->bTooBig = true;
      req->sBody.clear();
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (req->bTooBig) return QueueText(c, MHD_HTTP_CONTENT_TOO_LARGE, "Too Large");
  return DeliverPackage(s, c, *req);
}

// ---- the request dispatcher ----

void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
  try {
    auto* req = new HttpRequest;
    req->sRawTarget = uri != nullptr ? uri : "";
    return req;
  } catch (...) {
    return nullptr;
  }
}

HttpClock::time_point InRequestTime(const QvHttpServer* s, unsigned extraSeconds = 0) {
  return HttpClock::now() + std::chrono::seconds(s->nRequestSeconds.load() + extraSeconds);
}

void OnCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<HttpRequest*>(*reqCls);
  *reqCls = nullptr;
  // A kept connection may wait for its next request, whose headers are then due in time.
  auto* s = static_cast<QvHttpServer*>(cls);
  httpdl_Set(s->pDeadlines, c, -1, "", InRequestTime(s, kConnectionTimeoutSec), "request headers");
}

void OnConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<QvHttpServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    httpdl_Forget(s->pDeadlines, c);
    return;
  }
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (ci != nullptr) httpdl_Set(s->pDeadlines, c, ci->connect_fd, "-", InRequestTime(s), "request headers");
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** reqCls) {
  try {
    auto* s = static_cast<QvHttpServer*>(cls);
    auto* req = static_cast<HttpRequest*>(*reqCls);
    if (req == nullptr) {
      req = static_cast<HttpRequest*>(OnRequestLine(nullptr, url, c));
      if (req == nullptr) return MHD_NO;
      *reqCls = req;
    }
    if (!req->bStarted) {
      // The headers are in; a body must follow within the same time (GET and HEAD have none).
      req->bStarted = true;
      httpdl_Set(s->pDeadlines, c, -1, "", InRequestTime(s), "request body");
    }
    if (*uploadSize == 0 && req->bSeen) httpdl_Clear(s->pDeadlines, c);  // the body is in
    const bool isGet = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (isGet || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) {
      // Answering on the second call, not the first, keeps the connection alive.
      if (!req->bSeen || *uploadSize != 0) {
        req->bSeen = true;
        *uploadSize = 0;
        return MHD_YES;
      }
      return ServeFile(s, c, *req);
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
      return ReceivePackage(s, c, req, upload, uploadSize);
    }
    return QueueText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed");
  } catch (...) {
    return MHD_NO;  // closes the connection
  }
}

// ---- the five calls ----

int32_t Create(void** phServer, void* pNetwork, void* pWorkQueue, uint32_t nFlags,
               const char* pszDocFolder, uint32_t nReserved1, uint32_t nReserved2,
               uint32_t nThreads) {
  if (phServer == nullptr || pszDocFolder == nullptr || pszDocFolder[0] == '\0' || nFlags != 0 ||
      nReserved1 != 0 || nReserved2 != 0 || nThreads < 1 || nThreads > kMaxThreads ||
      std::strlen(pszDocFolder) >= KST_MAX_PATH) {
    return KST_E_INVALID_ARG;
  }
  try {
    auto* s = new QvHttpServer;
    s->sDocFolder = pszDocFolder;
    s->pNetwork = pNetwork;
    s->pWorkQueue = pWorkQueue;
    s->nThreads = nThreads;
    *phServer = s;
    return KST_OK;
  } catch (...) {
    return KST_E_FAIL;
  }
}

int32_t Start(void* hServer, int32_t nFamily, int32_t nSockType, int32_t nProtocol,
              const char* pszAddress, int32_t nPort, int32_t nMaxConnections, uint32_t nFlags) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  if (s->pDaemon != nullptr) return KST_E_EXISTS;
  if (nFamily != 2 || nSockType != 1 || (nProtocol != 0 && nProtocol != 6) || nPort < 0 ||
      nPort > 65535 || nMaxConnections < static_cast<int32_t>(s->nThreads) ||
      nMaxConnections > kMaxConnections || nFlags != 0) {
    return KST_E_INVALID_ARG;
  }
  SockAddrBuf addr;
  if (kst_failed(netaddr_MakeIPv4(pszAddress, static_cast<uint16_t>(nPort), &addr))) {
    return KST_E_INVALID_ARG;
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  s->pDeadlines = httpdl_Start([](const std::string&) {});
  s->pDaemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, s,
      MHD_OPTION_SOCK_ADDR, static_cast<const struct sockaddr*>(netaddr_Data(addr)),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s->nThreads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(nMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(std::max<int32_t>(1, nMaxConnections - kSlotsKeptFromOnePeer)),
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSec,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, s,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, s,
      MHD_OPTION_END);
  if (s->pDaemon == nullptr) {
    httpdl_Stop(s->pDeadlines);
    s->pDeadlines = nullptr;
    return KST_E_FAIL;
  }
  return KST_OK;
}

int32_t Stop(void* hServer) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  if (s->pDaemon != nullptr) {
    MHD_stop_daemon(s->pDaemon);  // joins the listener's threads
    s->pDaemon = nullptr;
    httpdl_Stop(s->pDeadlines);  // after the daemon: its closing connections forget theirs
    s->pDeadlines = nullptr;
  }
  return KST_OK;
}

int32_t Release(void* hServer) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  Stop(s);
  s->nMagic = 0;
  delete s;
  return KST_OK;
}

int32_t SetOption(void* hServer, uint32_t nOption, const void* pValue, uint32_t nSize) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr || pValue == nullptr || nSize != sizeof(uint32_t)) return KST_E_INVALID_ARG;
  uint32_t v;
  std::memcpy(&v, pValue, sizeof v);
  switch (nOption) {
    case QVHTTP_OPT_ACCEPT_PACKAGES:
      if (v > 1) return KST_E_INVALID_ARG;
      s->bAcceptPackages.store(v == 1);
      return KST_OK;
    case QVHTTP_OPT_MAX_PACKAGE_SIZE:
      if (v < 1 || v > QVHTTP_LIMIT_MAX_PACKAGE) return KST_E_INVALID_ARG;
      s->nMaxPackage.store(v);
      return KST_OK;
    case QVHTTP_OPT_REQUEST_SECONDS:
      if (v < 1 || v > QVHTTP_LIMIT_REQUEST_SECONDS) return KST_E_INVALID_ARG;
      s->nRequestSeconds.store(v);
      return KST_OK;
    default:
      return KST_E_INVALID_ARG;
  }
}

// Each entry keeps its exact type here; callers cast back to the typed pointer of its ordinal.
const QvHttpProc kOrdinals[QVHTTP_ORDINAL_COUNT] = {
    nullptr,
    reinterpret_cast<QvHttpProc>(static_cast<QvHttpCreateFn>(&Create)),
    reinterpret_cast<QvHttpProc>(static_cast<QvHttpStartFn>(&Start)),
    reinterpret_cast<QvHttpProc>(static_cast<QvHttpReleaseFn>(&Release)),
    reinterpret_cast<QvHttpProc>(static_cast<QvHttpStopFn>(&Stop)),
    reinterpret_cast<QvHttpProc>(static_cast<QvHttpSetOptionFn>(&SetOption)),
};

}  // namespace

extern "C" const QvHttpProc* qvhttp32_GetOrdinals(void) { return kOrdinals; }

int32_t qvhttp_SetPackageHandler(void* hServer, QvHttpPackageHandler fn, void* ctx) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  std::unique_lock lock(s->handlerLock);
  s->pfnHandler = fn;
  s->pHandlerCtx = fn != nullptr ? ctx : nullptr;
  return KST_OK;
}

int32_t qvhttp_GetBoundPort(void* hServer, uint16_t* pnPort) {
  if (pnPort == nullptr) return KST_E_INVALID_ARG;
  *pnPort = 0;
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  if (s->pDaemon == nullptr) return KST_E_FAIL;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->pDaemon, MHD_DAEMON_INFO_BIND_PORT);
  if (info == nullptr || info->port == 0) return KST_E_FAIL;
  *pnPort = info->port;
  return KST_OK;
}
