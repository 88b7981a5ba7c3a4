// The exchange's transport on WinHTTP. Each pipe keeps a session (its proxy settings) and a
// connection handle to its server, so WinHTTP reuses the connection across exchanges. No
// certificate authority is asked: the server is proven by the key its certificate carries,
// checked against the pin as the request is about to go out and again before its body.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/spipe/pipe_internal.h"
#include "libs/spipe/wire.h"

// WinHTTP keeps its caches per session; nothing is shared across the process.
struct SpipeNetShared {};

namespace {
struct Call;
}

struct SpipeConn {
  std::mutex mu;                 // guards the handles below against spipe_ConnWake
  HINTERNET session = nullptr;
  std::wstring sSessionProxy;    // the proxy and bypass list the session was made with
  HINTERNET connect = nullptr;
  std::wstring sHost;
  INTERNET_PORT nPort = 0;
  std::shared_ptr<Call> current;  // the running request, which spipe_ConnWake ends
};

namespace {

constexpr size_t kBlockBytes = 512 * 1024;
constexpr uint64_t kMaxTotalLength = 0xFFFFFFFEu;

// What the status callback learns of one request (its context value).
struct RequestWatch {
  const std::string* pin = nullptr;
  bool bNewConnection = false;  // a connection was made for it (not a kept one)
  bool bPinChecked = false;
  bool bPinMismatch = false;
  std::mutex* mu = nullptr;     // guards *closed: the request handle is closed once
  bool* closed = nullptr;
};

// Whether the certificate the server showed on `request` carries the pinned key.
bool ServerShowsPin(HINTERNET request, const std::string& pin) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return false;
  std::vector<uint8_t> spki;
  bool ok = spw_KeyOfCertificate(cert->pbCertEncoded, cert->cbCertEncoded, &spki) &&
            spw_PinOfKey(spki.data(), spki.size()) == pin;
  CertFreeCertificateContext(cert);
  return ok;
}

void CALLBACK OnStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* w = reinterpret_cast<RequestWatch*>(context);
  if (!w) return;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) w->bNewConnection = true;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && !w->bPinChecked) {
    // The handshake is done and nothing of the request has gone out: the last moment to stop
    // it. Closing the handle cancels the send.
    w->bPinChecked = true;
    if (!ServerShowsPin(h, *w->pin)) {
      w->bPinMismatch = true;
      std::lock_guard<std::mutex> lock(*w->mu);
      if (!*w->closed) WinHttpCloseHandle(h);
      *w->closed = true;
    }
  }
}

std::wstring Wide(std::string_view s) { return text_Utf8ToWide(s); }

// The proxy settings as WinHTTP takes them: no proxy given means the system's own setting;
// a bypass list of commas becomes one of semicolons.
std::wstring ProxyKey(const SpipeAgentConfig& c) { return Wide(c.sProxy) + L"\n" + Wide(c.sNoProxy); }

bool EnsureHandles(SpipeConn* conn, const SpipeRequest& req) {
  const std::wstring proxyKey = ProxyKey(*req.config);
  if (!conn->session || conn->sSessionProxy != proxyKey) {
    if (conn->connect) WinHttpCloseHandle(conn->connect);
    if (conn->session) WinHttpCloseHandle(conn->session);
    conn->connect = conn->session = nullptr;
    std::wstring proxy = Wide(req.config->sProxy), bypass = Wide(req.config->sNoProxy);
    std::replace(bypass.begin(), bypass.end(), L',', L';');
    conn->session = proxy.empty()
                        ? WinHttpOpen(L"Kestrane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                        : WinHttpOpen(L"Kestrane", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                      bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
    if (!conn->session) return false;
    conn->sSessionProxy = proxyKey;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(conn->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      // A system without TLS 1.3 in WinHTTP still proves the server by its key.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      WinHttpSetOption(conn->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  const std::wstring host = Wide(req.server->sAddress);
  if (!conn->connect || conn->sHost != host || conn->nPort != req.server->nPort) {
    if (conn->connect) WinHttpCloseHandle(conn->connect);
    conn->connect = WinHttpConnect(conn->session, host.c_str(), req.server->nPort, 0);
    if (!conn->connect) return false;
    conn->sHost = host;
    conn->nPort = req.server->nPort;
  }
  return true;
}

SpipeNetCode CodeOfError(DWORD e) {
  switch (e) {
    case ERROR_WINHTTP_CANNOT_CONNECT: case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_CONNECTION_ERROR: case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_SECURE_FAILURE: case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_OPERATION_CANCELLED:  // a stop or a release cut the contact short
    case ERROR_INVALID_HANDLE:               // the same, the handle closed under the call
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    // Socket errors that some WinHTTP versions (Wine's) hand on from a failed connect.
    case WSAEWOULDBLOCK: case WSAECONNREFUSED: case WSAETIMEDOUT: case WSAEHOSTUNREACH:
    case WSAENETUNREACH: case WSAECONNRESET: case WSAECONNABORTED:
      return SpipeNetCode::kUnreachable;
    default:
      return SpipeNetCode::kFail;
  }
}

std::string LocalAddress(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const auto* sa = reinterpret_cast<const sockaddr*>(&info.LocalAddress);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
  } else {
    return {};
  }
  return text;
}

// Writes the whole of p[0..n) as request body.
bool WriteAll(HINTERNET request, const uint8_t* p, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    DWORD k = static_cast<DWORD>(std::min<size_t>(n, kBlockBytes + 64));
    if (!WinHttpWriteData(request, p, k, &done) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

// A streamed body, gathered before it is sent: WinHTTP takes a body of unknown length only
// in chunks the caller frames, and Wine's cannot send one at all (it reads the answer right
// after the head). Up to kMemoryBody stays in memory, the rest goes to a temporary file of
// the spool folder that the system removes when it is closed.
struct Body {
  std::string sMemory;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t nSize = 0;
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};
constexpr size_t kMemoryBody = 4u << 20;

bool WriteToFile(HANDLE f, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(f, c, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &done, nullptr) || done == 0) return false;
    c += done;
    n -= done;
  }
  return true;
}

HANDLE NewSpillFile(const std::string& spoolDir) {
  std::wstring dir = Wide(spoolDir);
  std::replace(dir.begin(), dir.end(), L'/', L'\\');
  CreateDirectoryW(dir.c_str(), nullptr);  // made when first needed; may exist
  static std::atomic<uint32_t> counter{0};
  wchar_t name[64];
  std::swprintf(name, 64, L"\\upload-%lu-%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long>(++counter));
  return CreateFileW((dir + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Reads the channel to its end; false when it was aborted (the exchange failed or was
// stopped: *aborted) or the spill file failed.
bool GatherBody(SpipeTransfer* t, const std::string& spoolDir, Body* b, bool* aborted) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!buf) return false;
  for (;;) {
    int64_t got = t->up.Read(buf.get(), kBlockBytes);
    if (got < 0) {
      *aborted = true;
      return false;
    }
    if (got == 0) break;
    b->nSize += static_cast<uint64_t>(got);
    if (b->file == INVALID_HANDLE_VALUE && b->sMemory.size() + static_cast<size_t>(got) <= kMemoryBody) {
      b->sMemory.append(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(got));
      continue;
    }
    if (b->file == INVALID_HANDLE_VALUE) {
      b->file = NewSpillFile(spoolDir);
      if (b->file == INVALID_HANDLE_VALUE || !WriteToFile(b->file, b->sMemory.data(), b->sMemory.size()))
        return false;
      b->sMemory.clear();
      b->sMemory.shrink_to_fit();
    }
    if (!WriteToFile(b->file, buf.get(), static_cast<size_t>(got))) return false;
  }
  if (b->file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(b->file, zero, nullptr, FILE_BEGIN)) return false;
  }
  return true;
}

bool SendBody(HINTERNET request, Body* b) {
  if (b->file == INVALID_HANDLE_VALUE)
    return WriteAll(request, reinterpret_cast<const uint8_t*>(b->sMemory.data()), b->sMemory.size());
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!buf) return false;
  for (uint64_t left = b->nSize; left > 0;) {
    DWORD got = 0;
    if (!ReadFile(b->file, buf.get(), static_cast<DWORD>(std::min<uint64_t>(left, kBlockBytes)), &got, nullptr) ||
        got == 0 || !WriteAll(request, buf.get(), got))
      return false;
    left -= got;
  }
  return true;
}

// The request's own headers; a body over 4 GiB - 2 states its length itself (WinHTTP's
// total length is 32 bits).
std::wstring HeaderBlock(const SpipeRequest& req, uint64_t bodySize) {
  std::wstring h;
  for (const std::string& line : req.headers) h += Wide(line) + L"\r\n";
  if (bodySize > kMaxTotalLength) h += L"Content-Length: " + std::to_wstring(bodySize) + L"\r\n";
  return h;
}

// One request, run on a thread of its own: WinHTTP's synchronous calls are not always ended
// by closing their handle (Wine's wait out their time-out, or for ever in a handshake that
// never ends), so a stop lets go of the call rather than wait for it. The call then only ever
// touches what it shares here: the exchange's transfer only while the exchange still waits.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  SpipeTransfer* t = nullptr;  // null once the exchange stopped waiting
  HINTERNET request = nullptr;
  bool bClosed = false;   // the request handle is closed
  bool bAborted = false;  // a stop or a release: the exchange no longer waits
  bool bDone = false;
  RequestWatch watch;
  SpipeRequest req;
  std::string sSpoolDir;
  SpipeOutcome out;

  // Runs fn(t) while the exchange waits; false without running it once it stopped.
  template <typename Fn>
  bool WithTransfer(Fn fn) {
    std::lock_guard<std::mutex> lock(mu);
    return t != nullptr && fn(t);
  }
  bool Aborted() {
    std::lock_guard<std::mutex> lock(mu);
    return bAborted;
  }
  void Abort() {
    std::lock_guard<std::mutex> lock(mu);
    bAborted = true;
    // Closing the request handle ends a call blocked on it, where the system can.
    if (!bClosed) WinHttpCloseHandle(request);
    bClosed = true;
    cv.notify_all();
  }
};

void RunCall(std::shared_ptr<Call> c) {
  SpipeOutcome& out = c->out;
  HINTERNET request = c->request;
  const SpipeRequest& req = c->req;
  auto failed = [&](SpipeNetCode code) {
    out.code = c->watch.bPinMismatch ? SpipeNetCode::kPinMismatch : code;
    if (c->Aborted() && out.code != SpipeNetCode::kPinMismatch) out.code = SpipeNetCode::kUnreachable;
  };
  [&] {
    Body body;
    if (req.bStreamed) {
      bool aborted = false;
      if (!c->WithTransfer([&](SpipeTransfer* t) { return GatherBody(t, c->sSpoolDir, &body, &aborted); }))
        return failed(aborted || c->Aborted() ? SpipeNetCode::kUnreachable : SpipeNetCode::kFail);
    } else {
      body.sMemory = req.sBody;
      body.nSize = req.sBody.size();
    }
    const std::wstring headers = HeaderBlock(req, body.nSize);
    const DWORD total = body.nSize > kMaxTotalLength ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH
                                                     : static_cast<DWORD>(body.nSize);
    if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                            total, reinterpret_cast<DWORD_PTR>(&c->watch)))
      return failed(CodeOfError(GetLastError()));
    // The body goes only to a server that showed the pinned key, whether or not the callback
    // came before the request's head.
    if (c->watch.bPinMismatch || !ServerShowsPin(request, req.sPin)) {
      c->watch.bPinMismatch = true;
      return failed(SpipeNetCode::kPinMismatch);
    }
    out.sLocalIp = LocalAddress(request);
    if (!SendBody(request, &body)) return failed(CodeOfError(GetLastError()));
    if (!WinHttpReceiveResponse(request, nullptr)) {
      DWORD e = GetLastError();
      // Nothing came back on a connection kept from an earlier request: the server closed it
      // as idle as the request arrived.
      out.bKeptConnectionBroke = !c->watch.bNewConnection && (e == ERROR_WINHTTP_CONNECTION_ERROR ||
                                                              e == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      return failed(CodeOfError(e));
    }
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(CodeOfError(GetLastError()));
    out.nStatus = static_cast<long>(status);
    const std::wstring tokenName = Wide(SPW_HDR_ACK_TOKEN);
    wchar_t token[256];
    DWORD tokenBytes = sizeof token;
    const bool hasToken = WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, tokenName.c_str(), token,
                                              &tokenBytes, WINHTTP_NO_HEADER_INDEX);
    const std::string tokenText =
        hasToken ? text_WideToUtf8(std::wstring_view(token, tokenBytes / sizeof(wchar_t))) : std::string();
    if (!c->WithTransfer([&](SpipeTransfer* t) {
          spipe_OnStatus(t, out.nStatus);
          if (hasToken) spipe_OnHeader(t, SPW_HDR_ACK_TOKEN, tokenText);
          return true;
        }))
      return failed(SpipeNetCode::kUnreachable);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockBytes]);
    if (!buf) return failed(SpipeNetCode::kFail);
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request, buf.get(), static_cast<DWORD>(kBlockBytes), &got))
        return failed(CodeOfError(GetLastError()));
      if (got == 0) break;
      out.nAnswerBytes += got;
      bool taken = false;
      if (!c->WithTransfer([&](SpipeTransfer* t) { return taken = spipe_OnBody(t, buf.get(), got), true; }))
        return failed(SpipeNetCode::kUnreachable);
      if (!taken) {
        out.code = SpipeNetCode::kStopped;
        return;
      }
    }
    out.code = SpipeNetCode::kOk;
  }();
  std::lock_guard<std::mutex> lock(c->mu);
  if (!c->bClosed) WinHttpCloseHandle(request);
  c->bClosed = true;
  c->bDone = true;
  c->cv.notify_all();
}

}  // namespace

KstStatus spipe_NetStart(QvNet* net) {
  net->shared = new (std::nothrow) SpipeNetShared;
  return net->shared ? KST_OK : KST_E_FAIL;
}

void spipe_NetEnd(QvNet* net) {
  delete net->shared;
  net->shared = nullptr;
}

SpipeConn* spipe_ConnCreate(QvNet*) { return new (std::nothrow) SpipeConn; }

void spipe_ConnRelease(SpipeConn* conn) {
  if (!conn) return;
  spipe_ConnWake(conn);  // a request still blocked ends with its own thread
  if (conn->connect) WinHttpCloseHandle(conn->connect);
  if (conn->session) WinHttpCloseHandle(conn->session);
  delete conn;
}

void spipe_ConnWake(SpipeConn* conn) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    call = conn->current;
  }
  if (call) call->Abort();
}

SpipeOutcome spipe_Post(QvSpipe* pipe, const SpipeRequest& req, SpipeTransfer* t) {
  SpipeOutcome out;
  SpipeConn* conn = pipe->conn;
  auto call = std::make_shared<Call>();
  call->req = req;
  call->t = t;
  call->sSpoolDir = pipe->sSpoolDir;
  call->watch.pin = &call->req.sPin;
  call->watch.mu = &call->mu;
  call->watch.closed = &call->bClosed;
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    if (pipe->bAbort) {
      out.code = SpipeNetCode::kUnreachable;
      return out;
    }
    if (!EnsureHandles(conn, req)) return out;
    const std::wstring path = Wide(req.path);
    call->request = WinHttpOpenRequest(conn->connect, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!call->request) return out;
    conn->current = call;
  }
  // However this function is left, the connection state no longer names the call.
  struct Forget {
    SpipeConn* conn;
    const std::shared_ptr<Call>& call;
    ~Forget() {
      std::lock_guard<std::mutex> lock(conn->mu);
      if (conn->current == call) conn->current.reset();
    }
  } forget{conn, call};

  HINTERNET request = call->request;
  const int timeoutMs = static_cast<int>(std::min<uint32_t>(req.config->nTimeoutSeconds, 2000000u) * 1000u);
  DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&call->watch);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  bool ok = WinHttpSetTimeouts(request, timeoutMs, timeoutMs, timeoutMs, timeoutMs) &&
            // No certificate authority: the server is proven by its pinned public key alone.
            WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security) &&
            WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects) &&
            WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
            WinHttpSetStatusCallback(request, OnStatus,
                                     WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                     0) != WINHTTP_INVALID_STATUS_CALLBACK;
  if (!ok) {
    call->Abort();  // closes the handle
    return out;
  }
  // A stop that came while the request was being made (before it could be woken).
  if (pipe->bAbort) call->Abort();
  try {
    std::thread(RunCall, call).detach();
  } catch (...) {
    call->Abort();
    return out;
  }
  std::unique_lock<std::mutex> lock(call->mu);
  call->cv.wait(lock, [&] { return call->bDone || call->bAborted; });
  if (!call->bDone) {
    call->t = nullptr;  // the call ends on its own; it no longer touches this transfer
    out.code = SpipeNetCode::kUnreachable;
    return out;
  }
  return call->out;
}
