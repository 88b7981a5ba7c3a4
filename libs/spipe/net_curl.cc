// The exchange's transport on libcurl: a share handle for the process (resolved names, TLS
// sessions), one easy handle per pipe kept across exchanges so its connection is reused, and
// a multi handle that drives it, so that an abort wakes a transfer at once.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include "libs/spipe/pipe_internal.h"

struct SpipeNetShared {
  CURLSH* share = nullptr;  // DNS and TLS session caches shared by the pipes
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

struct SpipeConn {
  QvNet* net = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

namespace {

void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SpipeNetShared*>(user)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<SpipeNetShared*>(user)->locks[data].unlock();
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<SpipeTransfer*>(user);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      spipe_OnStatus(t, std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) spipe_OnHeader(t, line.substr(0, colon), line.substr(colon + 1));
  return size * n;
}

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  size_t bytes = size * n;
  return spipe_OnBody(static_cast<SpipeTransfer*>(user), reinterpret_cast<const uint8_t*>(p), bytes)
             ? bytes
             : 0;
}

size_t OnUpload(char* p, size_t size, size_t n, void* user) {
  int64_t got = static_cast<SpipeTransfer*>(user)->up.Read(reinterpret_cast<uint8_t*>(p), size * n);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// Transport failures that mean "the server could not be reached or the line broke".
bool IsConnectionFailure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY: case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: case CURLE_OPERATION_TIMEDOUT: case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: case CURLE_GOT_NOTHING: case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE: case CURLE_HTTP2: case CURLE_HTTP2_STREAM:
    case CURLE_ABORTED_BY_CALLBACK:  // a stop or a release cut the contact short
      return true;
    default:
      return false;
  }
}

SpipeNetCode CodeOf(CURLcode c) {
  if (c == CURLE_OK) return SpipeNetCode::kOk;
  if (c == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return SpipeNetCode::kPinMismatch;
  if (IsConnectionFailure(c)) return SpipeNetCode::kUnreachable;
  if (c == CURLE_WRITE_ERROR) return SpipeNetCode::kStopped;
  return SpipeNetCode::kFail;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  bool Add(const std::string& h) {
    curl_slist* l = curl_slist_append(list, h.c_str());
    if (l) list = l;
    return l != nullptr;
  }
};

// The settings every request shares.
bool Configure(CURL* e, QvNet* net, const SpipeRequest& req, curl_slist* headers) {
  const SpipeServer& server = *req.server;
  const SpipeAgentConfig& config = *req.config;
  std::string url = "https://" + server.sAddress + ":" + std::to_string(server.nPort) + req.path;
  long timeout = static_cast<long>(config.nTimeoutSeconds);
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SHARE, net->shared->share) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3) == CURLE_OK;
  // No certificate authority: the server is proven by its pinned public key alone.
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, req.sPin.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK;
  // A stall, not the length, ends a transfer: large packages may take long.
  ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  if (!config.sProxy.empty()) {
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, config.sProxy.c_str()) == CURLE_OK;
    if (!config.sNoProxy.empty())
      ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, config.sNoProxy.c_str()) == CURLE_OK;
  }
  return ok;
}

// Runs the easy handle's transfer on the multi handle; CURLE_ABORTED_BY_CALLBACK when
// spipe_Abort ended it.
CURLcode Perform(QvSpipe* pipe, SpipeConn* conn) {
  CURLM* m = conn->multi;
  CURL* easy = conn->easy;
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    if (pipe->bAbort) break;
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    // curl_multi_wakeup (spipe_ConnWake) ends the wait at once.
    if (!done && curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, easy);
  return result;
}

}  // namespace

KstStatus spipe_NetStart(QvNet* net) {
  // Ref-counted by libcurl; paired with curl_global_cleanup in spipe_NetEnd.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return KST_E_FAIL;
  SpipeNetShared* s = new (std::nothrow) SpipeNetShared;
  if (!s) {
    curl_global_cleanup();
    return KST_E_FAIL;
  }
  net->shared = s;
  s->share = curl_share_init();
  if (!s->share || curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, Lock) != CURLSHE_OK ||
      curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, Unlock) != CURLSHE_OK ||
      curl_share_setopt(s->share, CURLSHOPT_USERDATA, s) != CURLSHE_OK ||
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    spipe_NetEnd(net);
    return KST_E_FAIL;
  }
  return KST_OK;
}

void spipe_NetEnd(QvNet* net) {
  if (!net->shared) return;
  if (net->shared->share) curl_share_cleanup(net->shared->share);
  delete net->shared;
  net->shared = nullptr;
  curl_global_cleanup();
}

SpipeConn* spipe_ConnCreate(QvNet* net) {
  SpipeConn* c = new (std::nothrow) SpipeConn;
  if (!c) return nullptr;
  c->net = net;
  c->easy = curl_easy_init();
  c->multi = curl_multi_init();
  if (!c->easy || !c->multi) {
    spipe_ConnRelease(c);
    return nullptr;
  }
  return c;
}

void spipe_ConnRelease(SpipeConn* conn) {
  if (!conn) return;
  if (conn->multi) curl_multi_cleanup(conn->multi);
  if (conn->easy) curl_easy_cleanup(conn->easy);
  delete conn;
}

void spipe_ConnWake(SpipeConn* conn) { curl_multi_wakeup(conn->multi); }

SpipeOutcome spipe_Post(QvSpipe* pipe, const SpipeRequest& req, SpipeTransfer* t) {
  SpipeOutcome out;
  SpipeConn* conn = pipe->conn;
  CURL* e = conn->easy;
  curl_easy_reset(e);
  Headers h;
  bool ok = true;
  for (const std::string& line : req.headers) ok = ok && h.Add(line);
  ok = ok && h.Add("Expect:");
  if (req.bStreamed) ok = ok && h.Add("Transfer-Encoding: chunked");
  ok = ok && Configure(e, conn->net, req, h.list);
  ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
  if (req.bStreamed) {
    ok = ok && curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUpload) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_READDATA, t) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.sBody.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.sBody.size())) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, t) == CURLE_OK;
  if (!ok) return out;

  CURLcode code = Perform(pipe, conn);
  out.code = CodeOf(code);
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip) out.sLocalIp = ip;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  out.nStatus = status;
  long connects = 0;
  curl_off_t answerBytes = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &answerBytes);
  out.nAnswerBytes = answerBytes > 0 ? static_cast<uint64_t>(answerBytes) : 0;
  // curl finds a kept connection dead only as it sends: it would resend on a new one, but
  // the streamed upload cannot be rewound (CURLE_SEND_FAIL_REWIND). The other codes are the
  // line breaking on a kept connection (no new one made) before curl noticed.
  out.bKeptConnectionBroke =
      code == CURLE_SEND_FAIL_REWIND ||
      (connects == 0 && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING));
  return out;
}
