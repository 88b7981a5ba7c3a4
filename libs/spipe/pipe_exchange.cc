// One exchange: a POST of the agent's package (streamed from the package writer through a
// bounded channel), the server's answer frames read as they arrive, each verified and handed
// to 0x2004, then a POST of what the agent took, on the same connection. The transport is
// the backend's (pipe_transport.h). Result codes: see docs/exchange.md, "Result codes".
#include <algorithm>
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

constexpr size_t kMaxErrorBody = 1024;
constexpr size_t kMaxAckFrames = 100000;
constexpr size_t kMaxAckToken = 128;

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
  SpipeRequest req;
  req.server = &server;
  req.config = &snap.config;
  req.path = SPW_PATH_EXCHANGE;
  req.sPin = pin;
  req.headers = {std::string(SPW_HDR_AGENT) + ": " + snap.sGuid,
                 std::string(SPW_HDR_AGENT_KEY) + ": " +
                     spw_Base64(snap.agentKeyDer.data(), snap.agentKeyDer.size()),
                 "Content-Type: application/octet-stream"};
  if (!snap.site.sEnrolmentToken.empty())
    req.headers.push_back(std::string(SPW_HDR_TOKEN) + ": " + snap.site.sEnrolmentToken);
  req.bStreamed = outgoing != nullptr;
  SpipeTransfer t;

  // The channels are the running exchange's until it returns, so that an abort ends them.
  struct Registered {
    QvSpipe* pipe;
    Registered(QvSpipe* p, SpipeTransfer* t) : pipe(p) {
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
  SpipeOutcome net;
  bool started = pipe->transfer.Start([&] {
    net = spipe_Post(pipe, req, &t);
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
    SpipeTransfer& t;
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

  if (!net.sLocalIp.empty()) {
    std::lock_guard<std::mutex> lock(pipe->mu);
    pipe->sLocalIp = net.sLocalIp;
  }
  const long status = net.nStatus;
  state->bReached = status != 0;
  state->sAckToken = t.sAckToken;
  state->bKeptConnectionBroke = net.bKeptConnectionBroke && status == 0 && t.nStatus == 0 &&
                                net.nAnswerBytes == 0 && state->acks.empty() && !pipe->bAbort;
  // A frame cut short by a broken line is not the frame's fault: it comes again unrefused.
  // kStopped is this side stopping the read at the bad frame.
  if (state->nBadFrame != 0 && status == SPW_HTTP_OK &&
      (net.code == SpipeNetCode::kOk || net.code == SpipeNetCode::kStopped))
    state->acks.push_back(SpwAck{state->nBadFrame, false});

  // The server did not prove itself: a failed contact, tried again on the growing delays, so
  // that nothing queued is lost to a TLS-inspecting proxy, an attacker on the path or a wrong
  // srpubkey.bin. 0x80120003 stays for the server refusing the agent.
  if (net.code == SpipeNetCode::kPinMismatch) {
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
  } else if (net.code == SpipeNetCode::kUnreachable) state->result = KST_SP_E_CONNECT;
  else if (net.code != SpipeNetCode::kOk && kst_succeeded(local)) state->result = KST_E_FAIL;
  else if (status != SPW_HTTP_OK) state->result = spw_ResultOfHttpStatus(status);
  else if (kst_failed(local)) state->result = KST_E_FAIL;
  else state->result = KST_SP_SUCCESS;
}

// Tells the server which frames the agent took, on the same connection. Frames without an
// acknowledgement stay queued at the server and come again.
KstStatus SendAcks(QvSpipe* pipe, const SpipeSnapshot& snap, const SpipeServer& server,
                   const std::string& pin, const std::string& token,
                   const std::vector<SpwAck>& acks) {
  SpipeRequest req;
  req.server = &server;
  req.config = &snap.config;
  req.path = SPW_PATH_ACK;
  req.sPin = pin;
  req.headers = {std::string(SPW_HDR_AGENT) + ": " + snap.sGuid,
                 std::string(SPW_HDR_AGENT_KEY) + ": " +
                     spw_Base64(snap.agentKeyDer.data(), snap.agentKeyDer.size()),
                 std::string(SPW_HDR_ACK_TOKEN) + ": " + token, "Content-Type: text/plain"};
  req.sBody = spw_FormatAck(acks);
  SpipeTransfer t;
  t.down.Close();  // the ack's answer body is not read
  SpipeOutcome net = spipe_Post(pipe, req, &t);
  // A server that does not prove itself fails the contact, as for the exchange.
  if (net.code != SpipeNetCode::kOk) return KST_SP_E_CONNECT;
  return net.nStatus == SPW_HTTP_OK ? KST_OK : spw_ResultOfHttpStatus(net.nStatus);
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

void spipe_OnStatus(SpipeTransfer* t, long status) {
  t->nStatus = status;
  t->sAckToken.clear();  // a token belongs to the answer that carries it
}

void spipe_OnHeader(SpipeTransfer* t, std::string_view name, std::string_view value) {
  if (!text_EqualNoCaseUtf8(name, SPW_HDR_ACK_TOKEN)) return;
  std::string_view v = text_Trim(value);
  if (v.size() <= kMaxAckToken) t->sAckToken.assign(v);
}

bool spipe_OnBody(SpipeTransfer* t, const uint8_t* p, size_t n) {
  if (t->nStatus != SPW_HTTP_OK) {
    size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->sErrorBody.size());
    t->sErrorBody.append(reinterpret_cast<const char*>(p), std::min(n, room));
    return true;
  }
  return t->down.Write(p, n);
}
