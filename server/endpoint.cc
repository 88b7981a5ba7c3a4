// The exchange endpoint. Request bodies are spooled to disk as they arrive (bounded by the
// package limits), verified once complete, then filed under DIR/agents/<guid>/received/.
// Answers stream the agent's queued package files as frames; a per-answer token lets only the
// receiver acknowledge them, and only acknowledged frames leave the queue.
#include "server/endpoint.h"

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/text.h"
#include "libs/spipe/wire.h"
#include "platform/file.h"
#include "platform/netaddr.h"
#include "server/agent_id.h"
#include "libs/http/http_deadlines.h"
#include "server/props.h"
#include "server/received.h"
#include "platform/clock.h"

namespace {

constexpr size_t kMaxFramesPerAnswer = 64;
constexpr size_t kMaxAckBody = 1u << 20;
constexpr size_t kMaxTokens = 4096;
constexpr int64_t kTokenLifetime = 3600;

struct Pending {  // an answer's frames awaiting acknowledgement
  std::string sGuid;
  std::set<uint64_t> ids;
  int64_t tMade = 0;
};

}  // namespace

struct SrvEndpoint {
  SrvConfig config;
  SrvKeys* keys = nullptr;
  SrvStore* store = nullptr;
  MHD_Daemon* daemon = nullptr;
  std::mutex mu;  // guards tokens and the log
  std::map<std::string, Pending> tokens;
  std::FILE* log = nullptr;  // config.sLogPath, opened for appending
  HttpDeadlines* deadlines = nullptr;
  std::set<MHD_Connection*> served;  // kDropKept: connections that finished a request (under mu)
};

namespace {

struct Request {
  bool bExchange = false;
  FILE* spool = nullptr;
  std::string sSpoolPath;
  uint64_t nBytes = 0;
  bool bTooLarge = false;
  bool bWriteFailed = false;
  bool bDiscard = false;  // refused from its headers: the body is read and dropped, never stored
  std::string sRefusal;   // why, for the answer at the body's end
  std::string sBody;  // the acknowledgement body
  std::chrono::steady_clock::time_point tStart = std::chrono::steady_clock::now();  // headers in
  ~Request() { DropSpool(); }
  void DropSpool() {
    if (spool) std::fclose(spool);
    spool = nullptr;
    if (!sSpoolPath.empty()) kst_ignore(pfile_Delete(sSpoolPath), "the spool is scratch");
    sSpoolPath.clear();
  }
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

// The peer's address as text. The record is the system's IPv4 socket address (the endpoint
// binds IPv4 only): family (2 bytes), port (2), address (4 bytes, network order).
std::string PeerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr) return "?";
  const unsigned char* b = reinterpret_cast<const unsigned char*>(ci->client_addr);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[4], b[5], b[6], b[7]);
  return text;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> r(bytes);
  if (kst_failed(qrvsign_RandomBytes(r.data(), r.size()))) return {};
  std::string s;
  char h[3];
  for (uint8_t v : r) {
    std::snprintf(h, sizeof h, "%02x", v);
    s += h;
  }
  return s;
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

void Log(SrvEndpoint* ep, const std::string& line) {
  std::lock_guard<std::mutex> lock(ep->mu);
  // Milliseconds: a fleet's exchanges are told apart and timed from this log.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char when[40], stamp[32];
  std::tm tmv{};
  pclock_ToUtc(t, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::snprintf(when, sizeof when, "%s.%03ldZ", stamp, ms);
  // Values from requests (types, reasons, GUID headers) end up here: nothing may end the line.
  std::string text = std::string(when) + " " + text_EscapeControls(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (ep->log) {
    std::fwrite(text.data(), 1, text.size(), ep->log);
    std::fflush(ep->log);
  }
}

MHD_Result Answer(MHD_Connection* c, unsigned status, const std::string& reason) {
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  if (!reason.empty()) MHD_add_response_header(r, SPW_HDR_REASON, reason.c_str());
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// The frames of an answer, read in turn from their package files.
struct FrameReader {
  struct Frame {
    uint64_t nId;
    std::string sPath;
    uint64_t nSize;
  };
  std::vector<Frame> frames;
  size_t nIndex = 0;
  uint64_t nOffset = 0;  // within the current frame, the id's 8 bytes first
  FILE* fp = nullptr;
  ~FrameReader() {
    if (fp) std::fclose(fp);
  }
};

ssize_t ReadFrames(void* cls, uint64_t, char* buf, size_t max) {
  FrameReader* r = static_cast<FrameReader*>(cls);
  size_t done = 0;
  while (done < max && r->nIndex < r->frames.size()) {
    FrameReader::Frame& f = r->frames[r->nIndex];
    if (r->nOffset < SPW_ID_BYTES) {
      uint8_t id[SPW_ID_BYTES];
      spw_PutId(f.nId, id);
      size_t k = std::min<size_t>(SPW_ID_BYTES - r->nOffset, max - done);
      std::memcpy(buf + done, id + r->nOffset, k);
      done += k;
      r->nOffset += k;
      continue;
    }
    if (!r->fp && !(r->fp = std::fopen(f.sPath.c_str(), "rb"))) return MHD_CONTENT_READER_END_WITH_ERROR;
    uint64_t left = f.nSize - (r->nOffset - SPW_ID_BYTES);
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, max - done));
    size_t got = want ? std::fread(buf + done, 1, want, r->fp) : 0;
    if (got != want) return MHD_CONTENT_READER_END_WITH_ERROR;  // the file shrank
    done += got;
    r->nOffset += got;
    if (r->nOffset - SPW_ID_BYTES == f.nSize) {
      std::fclose(r->fp);
      r->fp = nullptr;
      ++r->nIndex;
      r->nOffset = 0;
    }
  }
  return done ? static_cast<ssize_t>(done) : MHD_CONTENT_READER_END_OF_STREAM;
}

void FreeFrames(void* cls) { delete static_cast<FrameReader*>(cls); }

std::string FileInPackage(const SpkgPackage* p, const char* name, uint64_t max) {
  std::string data;
  if (kst_failed(qvSPKG_ReadFile(p, name, max, &data))) return {};
  return data;
}

// Verifies and files the exchange's package; the HTTP status to answer with, and why.
unsigned HandlePackage(SrvEndpoint* ep, Request* rq, const std::string& guid, const std::string& peer,
                       const std::string& keyHeader, const std::string& token, std::string* type,
                       std::string* reason) {
  if (rq->bDiscard) return (*reason = rq->sRefusal, SPW_HTTP_IDENTITY);
  if (rq->bTooLarge) return (*reason = "package too large", SPW_HTTP_TOO_LARGE);
  if (rq->bWriteFailed) return (*reason = "spool failed", 500);
  if (rq->nBytes == 0) return (*reason = "agent proof missing", SPW_HTTP_IDENTITY);
  std::fclose(rq->spool);
  rq->spool = nullptr;

  SrvAgent agent;
  KstStatus known = ep->store->GetAgent(guid, &agent);
  if (kst_failed(known) && known != KST_E_NOT_FOUND) return (*reason = "store failed", 500);
  std::vector<uint8_t> claimed;
  if (!spw_Unbase64(keyHeader, &claimed)) claimed.clear();
  bool registered = kst_succeeded(known);
  QrvPublicKeyPtr key = srv_PublicKeyFromDer(registered ? agent.publicKey : claimed);
  if (!key) return (*reason = "unknown agent", SPW_HTTP_IDENTITY);

  std::string spoolDir = ep->config.sDir + "/spool";
  SpkgPackage* raw = nullptr;
  KstStatus st = qvSPKG_ReadFromFile(rq->sSpoolPath, key.get(), spoolDir, ep->config.limits, &raw);
  if (st == KST_SP_E_IDENTITY) return (*reason = "agent proof refused", SPW_HTTP_IDENTITY);
  if (kst_failed(st)) return (*reason = "malformed package", SPW_HTTP_REFUSED);
  SpkgPackagePtr pkg(raw);
  char tb[128];
  uint32_t tn = sizeof tb;
  if (kst_failed(qvSPKG_GetInfoA(raw, "PackageType", tb, &tn)))
    return (*reason = "no package type", SPW_HTTP_REFUSED);
  *type = tb;

  if (*type == "AgentPubKey") {
    std::string file = FileInPackage(raw, "agpubkey.bin", 4096);
    std::vector<uint8_t> sent(file.begin(), file.end());
    if (!registered) {
      if (!ep->config.sToken.empty() && !SameSecret(token, ep->config.sToken))
        return (*reason = "enrolment token refused", SPW_HTTP_IDENTITY);
      if (sent.empty() || sent != claimed) return (*reason = "key file does not match", SPW_HTTP_IDENTITY);
      KstStatus add = ep->store->AddAgent(guid, sent, Now(), peer);
      if (add == KST_E_EXISTS) return (*reason = "registration raced", SPW_HTTP_IDENTITY);
      if (kst_failed(add)) return (*reason = "store failed", 500);
      Log(ep, "registered " + guid + " from " + peer);
    } else if (sent != agent.publicKey) {
      Log(ep, "refused a key change for " + guid + " from " + peer);
      return (*reason = "key change refused", SPW_HTTP_IDENTITY);
    }
  } else if (!registered) {
    return (*reason = "unknown agent", SPW_HTTP_IDENTITY);
  }

  if (kst_failed(srv_KeepReceived(ep->config.sDir, ep->store, guid, *type, raw, Now())))
    return (*reason = "package not stored", SPW_HTTP_REFUSED);
  if (*type == "AgentPubKey") {
    // The key the package was verified with (the registered one), never the header's claim;
    // the property copy only when the package brings one.
    const std::vector<uint8_t>& verified = registered ? agent.publicKey : claimed;
    std::string k(reinterpret_cast<const char*>(verified.data()), verified.size());
    std::string agentDir = ep->config.sDir + "/agents/" + guid;
    std::string props;
    if (kst_failed(pfile_CreateDirs(agentDir)) || kst_failed(pfile_ReplaceAtomic(agentDir + "/agpubkey.bin", k)))
      return (*reason = "package not stored", 500);
    if (kst_succeeded(qvSPKG_ReadFile(raw, "Props.ini", 16u << 20, &props)) &&
        kst_failed(pfile_ReplaceAtomic(agentDir + "/Props.ini", props)))
      return (*reason = "package not stored", 500);
  }
  if (kst_failed(ep->store->TouchAgent(guid, Now(), peer))) Log(ep, "cannot record the contact of " + guid);
  srv_AfterAgentPackage(ep->config.sDir, ep->keys, ep->store, guid, *type, raw,
                        [ep](const std::string& line) { Log(ep, line); });
  return SPW_HTTP_OK;
}

MHD_Result AnswerWithQueue(SrvEndpoint* ep, MHD_Connection* c, const std::string& guid, size_t* sent) {
  std::vector<SrvQueued> queued;
  if (kst_failed(ep->store->ListQueued(guid, kMaxFramesPerAnswer, &queued)))
    Log(ep, "cannot list the queue of " + guid);
  auto* reader = new FrameReader;
  uint64_t total = 0;
  Pending pending{guid, {}, Now()};
  for (const auto& q : queued) {
    PFileIdentity id;
    if (kst_failed(pfile_Stat(q.sPath, &id))) continue;  // lost file: left for the operator
    reader->frames.push_back({q.nId, q.sPath, id.nSize});
    pending.ids.insert(q.nId);
    total += SPW_ID_BYTES + id.nSize;
  }
  *sent = reader->frames.size();
  MHD_Response* r = MHD_create_response_from_callback(total, 256 * 1024, ReadFrames, reader, FreeFrames);
  if (!r) {
    delete reader;
    return MHD_NO;
  }
  if (!pending.ids.empty()) {
    std::string token = RandomHex(16);
    std::lock_guard<std::mutex> lock(ep->mu);
    for (auto it = ep->tokens.begin(); it != ep->tokens.end();)
      it = Now() - it->second.tMade > kTokenLifetime ? ep->tokens.erase(it) : std::next(it);
    if (ep->tokens.size() >= kMaxTokens) ep->tokens.erase(ep->tokens.begin());
    ep->tokens[token] = std::move(pending);
    MHD_add_response_header(r, SPW_HDR_ACK_TOKEN, token.c_str());
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  MHD_Result ok = MHD_queue_response(c, SPW_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result HandleAck(SrvEndpoint* ep, MHD_Connection* c, Request* rq) {
  std::string guid = srv_FoldGuid(Header(c, SPW_HDR_AGENT));
  std::string token = Header(c, SPW_HDR_ACK_TOKEN);
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(ep->mu);
    auto it = ep->tokens.find(token);
    if (token.empty() || it == ep->tokens.end() || it->second.sGuid != guid)
      return Answer(c, SPW_HTTP_IDENTITY, "unknown acknowledgement");
    pending = std::move(it->second);
    ep->tokens.erase(it);
  }
  std::vector<SpwAck> acks;
  if (rq->bTooLarge || kst_failed(spw_ParseAck(rq->sBody, kMaxFramesPerAnswer, &acks)))
    return Answer(c, 400, "malformed acknowledgement");
  // Only an acknowledgement takes a package off the queue. A frame the agent refused (it could
  // not parse or verify it, or will never take it) is dropped for good, logged and counted for
  // `kstserver agents`; a frame never acknowledged (broken line, local failure on the agent)
  // stays at the head and comes again, however often.
  size_t taken = 0, refused = 0;
  std::string ids;  // the packages taken, so that a log shows each one arrived exactly once
  for (const auto& a : acks) {
    if (!pending.ids.count(a.nId)) continue;  // not sent in that answer
    SrvQueued q;
    if (kst_failed(ep->store->Dequeue(guid, a.nId, &q))) continue;
    if (!q.sPath.empty()) kst_ignore(pfile_Delete(q.sPath), "the row is gone: a left file is never read");
    if (a.bAccepted) {
      ++taken;
      ids += (ids.empty() ? "" : ",") + std::to_string(a.nId);
      continue;
    }
    ++refused;
    if (kst_failed(ep->store->AddDropped(guid, q.nId, q.sType, Now()))) Log(ep, "drop not recorded for " + guid);
    Log(ep, "dropped " + q.sType + " " + std::to_string(q.nId) + " for " + guid + ": refused by the agent");
  }
  Log(ep, "ack " + guid + " accepted=" + std::to_string(taken) + " refused=" + std::to_string(refused) +
              (ids.empty() ? "" : " ids=" + ids));
  return Answer(c, SPW_HTTP_OK, "");
}

// What the headers alone settle, before a byte of the body is stored: an unknown agent that
// does not bring the enrolment token can never register, so its body is never spooled.
bool RefuseFromHeaders(SrvEndpoint* ep, MHD_Connection* c, std::string* reason) {
  if (ep->config.sToken.empty() || ep->config.eFailMode != SrvFailMode::kNone) return false;
  std::string guid = srv_FoldGuid(Header(c, SPW_HDR_AGENT));
  if (!spw_IsGuid(guid)) return false;  // refused at the end, as before
  SrvAgent agent;
  if (ep->store->GetAgent(guid, &agent) != KST_E_NOT_FOUND) return false;
  if (SameSecret(Header(c, SPW_HDR_TOKEN), ep->config.sToken)) return false;
  *reason = "enrolment token refused";
  return true;
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** conCls) {
  SrvEndpoint* ep = static_cast<SrvEndpoint*>(cls);
  Request* rq = static_cast<Request*>(*conCls);
  if (!rq) {
    httpdl_Clear(ep->deadlines, c);  // the headers are in
    if (std::string_view(method) != "POST") return Answer(c, 405, "");
    bool exchange = std::string_view(url) == SPW_PATH_EXCHANGE;
    if (!exchange && std::string_view(url) != SPW_PATH_ACK) return Answer(c, 404, "");
    httpdl_Set(ep->deadlines, c, -1, "", HttpClock::now() + std::chrono::seconds(ep->config.nBodySeconds),
                    "request body");
    if (exchange && ep->config.eFailMode == SrvFailMode::kDropKept) {
      bool kept = false;
      {
        std::lock_guard<std::mutex> lock(ep->mu);
        kept = ep->served.erase(c) > 0;
      }
      if (kept) {
        Log(ep, "exchange on a kept connection dropped (fail mode)");
        return MHD_NO;  // closed under the request, before its body is read
      }
    }
    rq = new Request;
    rq->bExchange = exchange;
    *conCls = rq;
    if (exchange && RefuseFromHeaders(ep, c, &rq->sRefusal)) {
      rq->bDiscard = true;  // answered at the body's end, so the agent reads the answer
      return MHD_YES;
    }
    if (exchange) {
      std::string spoolDir = ep->config.sDir + "/spool";
      if (kst_failed(pfile_CreateDirs(spoolDir)) ||
          kst_failed(pfile_MakeTempName(spoolDir, "req", 0, &rq->sSpoolPath)) ||
          !(rq->spool = std::fopen(rq->sSpoolPath.c_str(), "wb")))
        rq->bWriteFailed = true;
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    rq->nBytes += n;
    if (rq->bExchange) {
      // A package may be a little over its content bound: records and signature.
      if (rq->nBytes > ep->config.limits.nMaxPackageBytes + (1u << 20)) rq->bTooLarge = true;
      if (!rq->bTooLarge && !rq->bWriteFailed && !rq->bDiscard && std::fwrite(upload, 1, n, rq->spool) != n)
        rq->bWriteFailed = true;
    } else if (rq->sBody.size() + n > kMaxAckBody) {
      rq->bTooLarge = true;
    } else {
      rq->sBody.append(upload, n);
    }
    return MHD_YES;
  }
  httpdl_Clear(ep->deadlines, c);  // the body is in; the answer has no deadline
  if (!rq->bExchange) return HandleAck(ep, c, rq);

  std::string guid = srv_FoldGuid(Header(c, SPW_HDR_AGENT));
  std::string peer = PeerAddress(c);
  switch (ep->config.eFailMode) {
    case SrvFailMode::kDrop:
      Log(ep, "exchange " + guid + " dropped (fail mode)");
      return MHD_NO;
    case SrvFailMode::kIdentity:
      Log(ep, "exchange " + guid + " status=401 (fail mode)");
      return Answer(c, SPW_HTTP_IDENTITY, "fail mode");
    case SrvFailMode::kRefuse:
      Log(ep, "exchange " + guid + " status=422 (fail mode)");
      return Answer(c, SPW_HTTP_REFUSED, "fail mode");
    case SrvFailMode::kDropKept:  // settled at the headers
    case SrvFailMode::kNone:
      break;
  }
  if (!spw_IsGuid(guid)) {
    Log(ep, "exchange from " + peer + " status=401 bad agent id");
    return Answer(c, SPW_HTTP_IDENTITY, "bad agent id");
  }
  std::string type, reason;
  unsigned status = HandlePackage(ep, rq, guid, peer, Header(c, SPW_HDR_AGENT_KEY),
                                  Header(c, SPW_HDR_TOKEN), &type, &reason);
  rq->DropSpool();  // gone before the agent hears the answer, not only when the request ends
  if (status != SPW_HTTP_OK) {
    Log(ep, "exchange " + guid + " from " + peer + " in=" + (type.empty() ? "-" : type) +
                " status=" + std::to_string(status) + " " + reason);
    return Answer(c, status, reason);
  }
  size_t sent = 0;
  MHD_Result ok = AnswerWithQueue(ep, c, guid, &sent);
  // ms: from the request's headers to its answer queued (verifying and storing included).
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - rq->tStart);
  Log(ep, "exchange " + guid + " from " + peer + " in=" + type + " bytes=" +
              std::to_string(rq->nBytes) + " out=" + std::to_string(sent) + " status=200 ms=" +
              std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100));
  return ok;
}

void OnCompleted(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*conCls);
  *conCls = nullptr;
  // A kept connection may wait for its next request, whose headers are then due in time.
  SrvEndpoint* ep = static_cast<SrvEndpoint*>(cls);
  if (ep->config.eFailMode == SrvFailMode::kDropKept) {
    std::lock_guard<std::mutex> lock(ep->mu);
    ep->served.insert(c);
  }
  httpdl_Set(ep->deadlines, c, -1, "",
                  HttpClock::now() + std::chrono::seconds(ep->config.nIdleSeconds + ep->config.nHeaderSeconds),
                  "request headers");
}

void OnConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  SrvEndpoint* ep = static_cast<SrvEndpoint*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    httpdl_Forget(ep->deadlines, c);
    if (ep->config.eFailMode == SrvFailMode::kDropKept) {
      std::lock_guard<std::mutex> lock(ep->mu);
      ep->served.erase(c);
    }
    return;
  }
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!ci) return;
  httpdl_Set(ep->deadlines, c, ci->connect_fd, PeerAddress(c),
                  HttpClock::now() + std::chrono::seconds(ep->config.nHeaderSeconds), "request headers");
}

}  // namespace

KstStatus srv_StartEndpoint(const SrvConfig& config, SrvKeys* keys, SrvStore* store,
                            SrvEndpoint** out) {
  *out = nullptr;
  SockAddrBuf addr;
  if (kst_failed(netaddr_MakeIPv4(config.sAddress.c_str(), config.nPort, &addr))) return KST_E_INVALID_ARG;
  auto ep = std::make_unique<SrvEndpoint>();
  ep->config = config;
  ep->keys = keys;
  ep->store = store;
  if (!config.sLogPath.empty() && !(ep->log = std::fopen(config.sLogPath.c_str(), "ab"))) return KST_E_FAIL;
  // select() cannot watch descriptors past FD_SETSIZE: take epoll, else poll.
  const unsigned loop = MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES ? MHD_USE_EPOLL : MHD_USE_POLL;
  ep->deadlines = httpdl_Start([p = ep.get()](const std::string& line) { Log(p, line); });
  ep->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | loop | MHD_USE_TLS | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, OnRequest, ep.get(),
      MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, config.nThreads),
      MHD_OPTION_CONNECTION_LIMIT, std::max(1u, config.nMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, config.nPerPeer,
      MHD_OPTION_NOTIFY_CONNECTION, OnConnection, ep.get(),
      MHD_OPTION_SOCK_ADDR, netaddr_Data(addr),
      MHD_OPTION_HTTPS_MEM_KEY, keys->sKeyPem.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, keys->sCertPem.c_str(),
      MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:+VERS-TLS1.3",
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(128u << 10),
      MHD_OPTION_CONNECTION_TIMEOUT, std::max(1u, config.nIdleSeconds),
      MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, ep.get(),
      MHD_OPTION_END);
  if (!ep->daemon) {
    httpdl_Stop(ep->deadlines);
    if (ep->log) std::fclose(ep->log);
    return KST_E_FAIL;
  }
  *out = ep.release();
  return KST_OK;
}

void srv_StopEndpoint(SrvEndpoint* ep) {
  if (!ep) return;
  if (ep->daemon) MHD_stop_daemon(ep->daemon);
  httpdl_Stop(ep->deadlines);  // after the daemon: its closing connections forget theirs
  if (ep->log) std::fclose(ep->log);
  delete ep;
}
