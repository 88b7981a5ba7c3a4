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
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/text.h"
#include "libs/spipe/pipe_internal.h"
#include "libs/spipe/wire.h"

// WinHTTP keeps its caches per session; nothing is shared across the process.
struct SpipeNetShared {};

struct SpipeConn {
  std::mutex mu;                 // guards the handles below against spipe_ConnWake
  HINTERNET session = nullptr;
  std::wstring sSessionProxy;    // the proxy and bypass list the session was made with
  HINTERNET connect = nullptr;
  std::wstring sHost;
  INTERNET_PORT nPort = 0;
  HINTERNET request = nullptr;   // the running request; closed by spipe_ConnWake
};

namespace {

constexpr size_t kBlockBytes = 512 * 1024;

// What the status callback learns of one request (its context value).
struct RequestWatch {
  const std::string* pin = nullptr;
  bool bNewConnection = false;  // a connection was made for it (not a kept one)
  bool bPinChecked = false;
  bool bPinMismatch = false;
  bool bClosed = false;         // the callback closed the request handle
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
      w->bClosed = true;
      WinHttpCloseHandle(h);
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

// The streamed body in chunks of the channel's reads; false when the channel was aborted
// (the exchange failed or was stopped) or the write failed.
bool SendChunked(HINTERNET request, SpipeTransfer* t, bool* aborted) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockBytes + 32]);
  if (!buf) return false;
  constexpr size_t kHead = 16;  // room for the chunk's size line
  for (;;) {
    int64_t got = t->up.Read(buf.get() + kHead, kBlockBytes);
    if (got < 0) {
      *aborted = true;
      return false;
    }
    if (got == 0) {
      static const uint8_t kLast[] = {'0', '\r', '\n', '\r', '\n'};
      return WriteAll(request, kLast, sizeof kLast);
    }
    char line[kHead + 1];
    int len = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(got));
    uint8_t* start = buf.get() + kHead - len;
    std::memcpy(start, line, static_cast<size_t>(len));
    uint8_t* tail = buf.get() + kHead + got;
    tail[0] = '\r';
    tail[1] = '\n';
    if (!WriteAll(request, start, static_cast<size_t>(len) + static_cast<size_t>(got) + 2)) return false;
  }
}

std::wstring HeaderBlock(const SpipeRequest& req) {
  std::wstring h;
  for (const std::string& line : req.headers) h += Wide(line) + L"\r\n";
  if (req.bStreamed) h += L"Transfer-Encoding: chunked\r\n";
  return h;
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
  if (conn->request) WinHttpCloseHandle(conn->request);
  if (conn->connect) WinHttpCloseHandle(conn->connect);
  if (conn->session) WinHttpCloseHandle(conn->session);
  delete conn;
}

void spipe_ConnWake(SpipeConn* conn) {
  // Closing the request handle ends a call blocked on it at once.
  std::lock_guard<std::mutex> lock(conn->mu);
  if (conn->request) WinHttpCloseHandle(conn->request);
  conn->request = nullptr;
}

SpipeOutcome spipe_Post(QvSpipe* pipe, const SpipeRequest& req, SpipeTransfer* t) {
  SpipeOutcome out;
  SpipeConn* conn = pipe->conn;
  RequestWatch watch;
  watch.pin = &req.sPin;
  HINTERNET request = nullptr;
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    if (pipe->bAbort) {
      out.code = SpipeNetCode::kUnreachable;
      return out;
    }
    if (!EnsureHandles(conn, req)) return out;
    const std::wstring path = Wide(req.path);
    request = WinHttpOpenRequest(conn->connect, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request) return out;
    conn->request = request;
  }
  // Ends the request however this function is left, unless spipe_ConnWake closed it first.
  struct EndRequest {
    SpipeConn* conn;
    HINTERNET request;
    const RequestWatch& watch;
    ~EndRequest() {
      std::lock_guard<std::mutex> lock(conn->mu);
      if (conn->request == request) {
        if (!watch.bClosed) WinHttpCloseHandle(request);
        conn->request = nullptr;
      }
    }
  } end{conn, request, watch};

  const int timeoutMs = static_cast<int>(std::min<uint32_t>(req.config->nTimeoutSeconds, 2000000u) * 1000u);
  DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&watch);
  DWORD noAuto = WINHTTP_DISABLE_REDIRECTS;
  bool ok = WinHttpSetTimeouts(request, timeoutMs, timeoutMs, timeoutMs, timeoutMs) &&
            // No certificate authority: the server is proven by its pinned public key alone.
            WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security) &&
            WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noAuto, sizeof noAuto) &&
            WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
            WinHttpSetStatusCallback(request, OnStatus,
                                     WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                     0) != WINHTTP_INVALID_STATUS_CALLBACK;
  if (!ok) return out;

  auto failed = [&](SpipeNetCode code) {
    out.code = watch.bPinMismatch ? SpipeNetCode::kPinMismatch : code;
    if (pipe->bAbort && out.code != SpipeNetCode::kPinMismatch) out.code = SpipeNetCode::kUnreachable;
    return out;
  };
  const std::wstring headers = HeaderBlock(req);
  const DWORD total = req.bStreamed ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(req.sBody.size());
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                          total, context)) {
    return failed(CodeOfError(GetLastError()));
  }
  // The body goes only to a server that showed the pinned key, whether or not the callback
  // came before the request's head.
  if (watch.bPinMismatch || !ServerShowsPin(request, req.sPin)) {
    watch.bPinMismatch = true;
    return failed(SpipeNetCode::kPinMismatch);
  }
  out.sLocalIp = LocalAddress(request);
  bool aborted = false;
  bool sent = req.bStreamed ? SendChunked(request, t, &aborted)
                            : WriteAll(request, reinterpret_cast<const uint8_t*>(req.sBody.data()), req.sBody.size());
  if (!sent) {
    if (aborted) return failed(SpipeNetCode::kUnreachable);
    return failed(CodeOfError(GetLastError()));
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    DWORD e = GetLastError();
    // Nothing came back on a connection kept from an earlier request: the server closed it
    // as idle as the request arrived.
    out.bKeptConnectionBroke = !watch.bNewConnection && (e == ERROR_WINHTTP_CONNECTION_ERROR ||
                                                         e == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    return failed(CodeOfError(e));
  }
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed(CodeOfError(GetLastError()));
  out.nStatus = static_cast<long>(status);
  spipe_OnStatus(t, out.nStatus);
  const std::wstring tokenName = Wide(SPW_HDR_ACK_TOKEN);
  wchar_t token[256];
  DWORD tokenBytes = sizeof token;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, tokenName.c_str(), token, &tokenBytes,
                          WINHTTP_NO_HEADER_INDEX))
    spipe_OnHeader(t, SPW_HDR_ACK_TOKEN, text_WideToUtf8(std::wstring_view(token, tokenBytes / sizeof(wchar_t))));

  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!buf) return out;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buf.get(), static_cast<DWORD>(kBlockBytes), &got))
      return failed(CodeOfError(GetLastError()));
    if (got == 0) break;
    out.nAnswerBytes += got;
    if (!spipe_OnBody(t, buf.get(), got)) {
      out.code = SpipeNetCode::kStopped;
      return out;
    }
  }
  out.code = SpipeNetCode::kOk;
  return out;
}
