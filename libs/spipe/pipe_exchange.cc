// One exchange: a POST of the agent's package (streamed from the package writer through a
// bounded channel), the server's answer frames read as they arrive, each verified and handed
// to 0x2004, then a POST of what the agent took, on the same connection. Result codes: see
// docs/exchange.md, "Result codes".
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/sign/sign.h"
#include "libs/spipe/pipe_channel.h"
#include "libs/spipe/pipe_internal.h"
#include "libs/spipe/wire.h"

namespace {

constexpr size_t kChannelBytes = 4u << 20;
constexpr size_t kMaxErrorBody = 1024;
constexpr size_t kMaxAckFrames = 100000;

struct Transfer {
  SpipeChannel up{kChannelBytes};
  SpipeChannel down{kChannelBytes};
  long nStatus = 0;        // the last status line's code
  std::string sErrorBody;  // the start of a non-200 body, for the trace
  std::string sAckToken;
};

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->nStatus = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->sAckToken.clear();
  }
  std::string_view name(SPW_HDR_ACK_TOKEN);
  if (line.size() > name.size() + 1 && line[name.size()] == ':' &&
      text_EqualNoCaseUtf8(line.substr(0, name.size()), name)) {
    std::string_view v = text_Trim(line.substr(name.size() + 1));
    if (v.size() <= 128) t->sAckToken.assign(v);
  }
  return size * n;
}

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  if (t->nStatus != SPW_HTTP_OK) {
    t->sErrorBody.append(p, std::min(bytes, kMaxErrorBody - std::min(kMaxErrorBody, t->sErrorBody.size())));
    return bytes;
  }
  return t->down.Write(reinterpret_cast<const uint8_t*>(p), bytes) ? bytes : 0;
}

size_t OnUpload(char* p, size_t size, size_t n, void* user) {
  int64_t got = static_cast<Transfer*>(user)->up.Read(reinterpret_cast<uint8_t*>(p), size * n);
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

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  bool Add(const std::string& h) {
    curl_slist* l = curl_slist_append(list, h.c_str());
    if (l) list = l;
    return l != nullptr;
  }
};

// The settings every request of the exchange shares.
bool Configure(CURL* e, QvNet* net, const SpipeSnapshot& snap, const SpipeServer& server,
               const char* path, const std::string& pin, curl_slist* headers) {
  std::string url = "https://" + server.sAddress + ":" + std::to_string(server.nPort) + path;
  long timeout = static_cast<long>(snap.config.nTimeoutSeconds);
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SHARE, net->share) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3) == CURLE_OK;
  // No certificate authority: the server is proven by its pinned public key alone.
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, pin.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK;
  // A stall, not the length, ends a transfer: large packages may take long.
  ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  if (!snap.config.sProxy.empty()) {
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, snap.config.sProxy.c_str()) == CURLE_OK;
    if (!snap.config.sNoProxy.empty())
      ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, snap.config.sNoProxy.c_str()) == CURLE_OK;
  }
  return ok;
}

struct ExchangeState {
  KstStatus result = KST_SP_SUCCESS;
  std::vector<SpwAck> acks;
  uint64_t nBadFrame = 0;  // the frame reading stopped at, when it was the frame's fault
  std::string sAckToken;
  bool bReached = false;  // the server answered (so trying another one makes no sense)
  // The request went out on a kept connection that broke before a byte of an answer came:
  // the server closed it as idle just as the request arrived, so nothing of it was handled.
  bool bKeptConnectionBroke = false;
};

// Reads answer frames until the end of the body; every verified package goes to 0x2004.
// Reading stops at the first frame that cannot be taken; when that was the frame's own fault
// (its signature, form, bounds or names) its id goes to *badFrame, so that it can be refused
// rather than left to block the queue behind it. A local failure (the spool) sets nothing.
KstStatus ReadAnswer(std::istream& in, const QrvPublicKey* serverKey, const std::string& spool,
                     QvSpipeCallback cb, void* ctx, std::vector<SpwAck>* acks,
                     uint64_t* badFrame) {
  SpkgLimits limits = qvSPKG_LimitsFromSettings();
  for (;;) {
    uint8_t idb[SPW_ID_BYTES];
    in.read(reinterpret_cast<char*>(idb), sizeof idb);
    if (in.gcount() == 0 && in.eof()) return KST_OK;
    if (in.gcount() != static_cast<std::streamsize>(sizeof idb)) return KST_E_CORRUPT;
    uint64_t id = spw_GetId(idb);
    if (id == 0 || acks->size() >= kMaxAckFrames) return KST_E_CORRUPT;
    SpkgPackage* raw = nullptr;
    KstStatus st = qvSPKG_ReadFromStream(in, serverKey, spool, limits, &raw);
    if (st == KST_SP_E_IDENTITY || st == KST_E_CORRUPT) *badFrame = id;
    if (kst_failed(st)) return st;
    SpkgPackagePtr pkg(raw);
    SpkgPackage* handle = raw;
    int32_t answer = cb(ctx, QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK, 0, reinterpret_cast<uintptr_t>(&handle));
    // Not taken: the agent's own handling failed, so the frame stays queued at the server
    // and comes again; an acknowledgement either way would drop it there.
    if (answer == static_cast<int32_t>(KST_SP_E_NOT_TAKEN)) continue;
    acks->push_back(SpwAck{id, answer == 0});
  }
}

// The POST of the exchange against one server.
void ExchangeWith(QvSpipe* pipe, const SpipeSnapshot& snap, const SpipeServer& server,
                  SpkgPackage* outgoing, const QrvPrivateKey* agentKey,
                  const QrvPublicKey* serverKey, const std::string& pin, QvSpipeCallback cb,
                  void* ctx, ExchangeState* state) {
  CURL* e = pipe->easy;
  curl_easy_reset(e);
  Headers h;
  bool ok = h.Add(std::string(SPW_HDR_AGENT) + ": " + snap.sGuid) &&
            h.Add(std::string(SPW_HDR_AGENT_KEY) + ": " +
                  spw_Base64(snap.agentKeyDer.data(), snap.agentKeyDer.size())) &&
            h.Add("Content-Type: application/octet-stream") && h.Add("Expect:");
  if (ok && !snap.site.sEnrolmentToken.empty())
    ok = h.Add(std::string(SPW_HDR_TOKEN) + ": " + snap.site.sEnrolmentToken);
  if (ok && outgoing) ok = h.Add("Transfer-Encoding: chunked");
  Transfer t;
  ok = ok && Configure(e, pipe->net, snap, server, SPW_PATH_EXCHANGE, pin, h.list);
  ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
  if (outgoing) {
    ok = ok && curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUpload) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!ok) {
    state->result = KST_E_FAIL;
    return;
  }

  // The channels are the running exchange's until it returns, so that an abort ends them.
  struct Registered {
    QvSpipe* pipe;
    Registered(QvSpipe* p, Transfer* t) : pipe(p) {
      std::lock_guard<std::mutex> lock(p->abortMu);
      p->pUp = &t->up;
      p->pDown = &t->down;
      if (p->bAbort) t->up.Abort(), t->down.Abort();
    }
    ~Registered() {
      std::lock_guard<std::mutex> lock(pipe->abortMu);
      pipe->pUp = pipe->pDown = nullptr;
    }
  } registered(pipe, &t);
  CURLcode code = CURLE_OK;
  bool started = pipe->transfer.Start([&] {
    code = spipe_Perform(pipe, e);
    // Whatever happened, neither side may wait for the other any more.
    t.up.Abort();
    t.down.Close();
  });
  if (!started) {
    state->result = KST_E_FAIL;
    return;
  }
  // However this function is left, the transfer ends before the locals it uses.
  struct EndTransfer {
    Transfer& t;
    SpipeWorker& worker;
    ~EndTransfer() {
      t.up.Abort();
      t.down.Abort();
      worker.Wait();
    }
  } endTransfer{t, pipe->transfer};

  KstStatus local = KST_OK;  // what this side found
  if (outgoing) {
    SpipeChannelOutBuf ob(&t.up);
    std::ostream out(&ob);
    local = qvSPKG_WriteToStream(outgoing, agentKey, out);
    if (kst_succeeded(local) && ob.pubsync() != 0) local = KST_E_FAIL;
    if (kst_failed(local) && t.up.Aborted()) local = KST_OK;  // the transport ended first
    if (kst_failed(local)) t.up.Abort();
    else t.up.Close();
  }
  if (kst_succeeded(local)) {
    SpipeChannelInBuf ib(&t.down);
    std::istream in(&ib);
    local = ReadAnswer(in, serverKey, pipe->sSpoolDir, cb, ctx, &state->acks, &state->nBadFrame);
    if (kst_failed(local)) t.down.Abort();
  }
  t.down.Abort();
  pipe->transfer.Wait();

  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip) {
    std::lock_guard<std::mutex> lock(pipe->mu);
    pipe->sLocalIp = ip;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  state->bReached = status != 0;
  state->sAckToken = t.sAckToken;
  long connects = 0;
  curl_off_t answerBytes = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &answerBytes);
  // curl finds a kept connection dead only as it sends: it would resend on a new one, but
  // the streamed upload cannot be rewound (CURLE_SEND_FAIL_REWIND). The other codes are the
  // line breaking on a kept connection (no new one made) before curl noticed.
  const bool broke = code == CURLE_SEND_FAIL_REWIND ||
                     (connects == 0 && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                                        code == CURLE_GOT_NOTHING));
  state->bKeptConnectionBroke = broke && status == 0 && t.nStatus == 0 &&
                                answerBytes == 0 && state->acks.empty() && !pipe->bAbort;
  // A frame cut short by a broken line is not the frame's fault: it comes again unrefused.
  // CURLE_WRITE_ERROR is this side stopping the read at the bad frame.
  if (state->nBadFrame != 0 && status == SPW_HTTP_OK &&
      (code == CURLE_OK || code == CURLE_WRITE_ERROR))
    state->acks.push_back(SpwAck{state->nBadFrame, false});

  // The server did not prove itself: a failed contact, tried again on the growing delays, so
  // that nothing queued is lost to a TLS-inspecting proxy, an attacker on the path or a wrong
  // srpubkey.bin. 0x80120003 stays for the server refusing the agent.
  if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    log_errorW(L"qrvsp32",
               L"the server %s:%u did not show the pinned key (srpubkey.bin): a TLS-inspecting "
               L"proxy, an attacker on the path or a wrong key file; nothing was sent",
               server.sAddress.c_str(), static_cast<unsigned>(server.nPort));
    state->result = KST_SP_E_CONNECT;
  } else if (local == KST_SP_E_IDENTITY) {
    log_errorW(L"qrvsp32",
               L"a package from the server %s:%u is not signed with the pinned key; it was refused",
               server.sAddress.c_str(), static_cast<unsigned>(server.nPort));
    state->result = KST_SP_E_CONNECT;
  } else if (IsConnectionFailure(code)) state->result = KST_SP_E_CONNECT;
  else if (code != CURLE_OK && kst_succeeded(local)) state->result = KST_E_FAIL;
  else if (status != SPW_HTTP_OK) state->result = spw_ResultOfHttpStatus(status);
  else if (kst_failed(local)) state->result = KST_E_FAIL;
  else state->result = KST_SP_SUCCESS;
}

// Tells the server which frames the agent took, on the same connection. Frames without an
// acknowledgement stay queued at the server and come again.
KstStatus SendAcks(QvSpipe* pipe, const SpipeSnapshot& snap, const SpipeServer& server,
                   const std::string& pin, const std::string& token,
                   const std::vector<SpwAck>& acks) {
  CURL* e = pipe->easy;
  curl_easy_reset(e);
  Headers h;
  std::string body = spw_FormatAck(acks);
  Transfer t;
  t.down.Close();  // the ack's answer body is not read
  bool ok = h.Add(std::string(SPW_HDR_AGENT) + ": " + snap.sGuid) &&
            h.Add(std::string(SPW_HDR_AGENT_KEY) + ": " +
                  spw_Base64(snap.agentKeyDer.data(), snap.agentKeyDer.size())) &&
            h.Add(std::string(SPW_HDR_ACK_TOKEN) + ": " + token) &&
            h.Add("Content-Type: text/plain") && h.Add("Expect:");
  ok = ok && Configure(e, pipe->net, snap, server, SPW_PATH_ACK, pin, h.list);
  ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!ok) return KST_E_FAIL;
  CURLcode code = spipe_Perform(pipe, e);
  if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return KST_SP_E_CONNECT;  // as for the exchange
  if (code != CURLE_OK) return KST_SP_E_CONNECT;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status == SPW_HTTP_OK ? KST_OK : spw_ResultOfHttpStatus(status);
}

}  // namespace

KstStatus spipe_RunExchange(QvSpipe* pipe, const SpipeSnapshot& snap, QvSpipeCallback cb,
                            void* ctx) {
  // The keys were loaded when they were given; only a key asked for now is decoded here.
  SpipePublicKey serverKey = snap.serverKey;
  std::string pin = snap.sServerPin;
  if (!serverKey) {
    std::vector<uint8_t> serverDer(4096);
    QvSpipeKeyRequest req{serverDer.data(), static_cast<uint32_t>(serverDer.size())};
    if (cb(ctx, QVSPIPE_MSG_GET_SERVER_KEY, 0, reinterpret_cast<uintptr_t>(&req)) != 0 ||
        req.nSize == 0 || req.nSize > serverDer.size())
      return KST_E_FAIL;
    serverDer.resize(req.nSize);
    QrvSignSession* s = nullptr;
    if (kst_failed(qrvsign_CreateSignSession(&s))) return KST_E_FAIL;
    QrvSignSessionPtr session(s);
    QrvPublicKey* sk = nullptr;
    if (kst_failed(qrvsign_GetPublicKeyFromBuffer(s, serverDer.data(),
                                                  static_cast<uint32_t>(serverDer.size()), &sk)))
      return KST_SP_E_CONNECT;  // the key the server is to be proven with is not a key: no proof
    serverKey.reset(sk, QrvSignDeleter());
    pin = spw_PinOfKey(serverDer.data(), serverDer.size());
  }
  if (pin.empty()) return KST_E_FAIL;
  const QrvPrivateKey* agentKey = snap.agentKey.get();

  // One package per exchange: the agent hands its queue's head and sends the rest in
  // following exchanges once this one has closed.
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return KST_E_FAIL;
  SpkgPackagePtr outgoing(raw);
  SpkgPackage* handle = raw;
  if (cb(ctx, QVSPIPE_MSG_GET_PACKAGE, 0, reinterpret_cast<uintptr_t>(&handle)) != 0) {
    // Nothing to send: a signed poll still proves the agent, so only it gets its packages.
    outgoing.reset();
    raw = nullptr;
    std::string issued = std::to_string(static_cast<long long>(std::time(nullptr)));
    if (kst_failed(qvSPKG_Create(&raw))) return KST_E_FAIL;
    outgoing.reset(raw);
    if (kst_failed(qvSPKG_SetInfoA(raw, "PackageType", SPW_TYPE_POLL,
                                   static_cast<uint32_t>(std::strlen(SPW_TYPE_POLL) + 1))) ||
        kst_failed(qvSPKG_SetInfoA(raw, "PollIssued", issued.c_str(),
                                   static_cast<uint32_t>(issued.size() + 1))))
      return KST_E_FAIL;
  }

  ExchangeState state;
  state.result = KST_SP_E_CONNECT;
  for (const SpipeServer& server : snap.site.servers) {
    state = ExchangeState{};
    ExchangeWith(pipe, snap, server, raw, agentKey, serverKey.get(), pin, cb, ctx, &state);
    // Sent again once on a new connection, as the server never saw it; without this the
    // packages wait for a retry delay (servers close idle connections on their own clock).
    if (state.bKeptConnectionBroke) {
      qrvmcomn_TracePrintfW(L"qrvsp32",
                            L"The kept connection to %s:%u broke before an answer; sending again.",
                            server.sAddress.c_str(), static_cast<unsigned>(server.nPort));
      state = ExchangeState{};
      ExchangeWith(pipe, snap, server, raw, agentKey, serverKey.get(), pin, cb, ctx, &state);
    }
    if (!state.acks.empty()) {
      KstStatus ack = SendAcks(pipe, snap, server, pin, state.sAckToken, state.acks);
      if (kst_failed(ack) && state.result == KST_SP_SUCCESS) state.result = ack;
    }
    // Only an unreachable server sends the agent to the site's next one; a stop, none.
    if (state.result != KST_SP_E_CONNECT || state.bReached || pipe->bAbort) break;
  }
  return state.result;
}

CURLcode spipe_Perform(QvSpipe* pipe, CURL* easy) {
  CURLM* m = pipe->multi;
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
    // curl_multi_wakeup (spipe_Abort) ends the wait at once.
    if (!done && curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, easy);
  return result;
}
