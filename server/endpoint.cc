// The exchange endpoint. Request bodies are spooled to disk as they arrive (bounded by the
// package limits), verified once complete, then filed under DIR/agents/<guid>/received/.
// Answers stream the agent's queued package files as frames; a per-answer token lets only the
// receiver acknowledge them, and only acknowledged frames leave the queue.
#include "server/endpoint.h"

#include <microhttpd.h>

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
#include "server/props.h"
#include "platform/clock.h"

namespace {

constexpr size_t kMaxFramesPerAnswer = 64;
constexpr size_t kMaxAckBody = 1u << 20;
constexpr size_t kMaxTokens = 4096;
constexpr int64_t kTokenLifetime = 3600;
// A package that opened this many answers without being acknowledged is dropped: the agent
// reads in order, so an unacknowledged head would hold back everything queued behind it.
constexpr int kMaxHeadSends = 3;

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
};

namespace {

struct Request {
  bool bExchange = false;
  FILE* spool = nullptr;
  std::string sSpoolPath;
  uint64_t nBytes = 0;
  bool bTooLarge = false;
  bool bWriteFailed = false;
  std::string sBody;  // the acknowledgement body
  ~Request() {
    if (spool) std::fclose(spool);
    if (!sSpoolPath.empty()) pfile_Delete(sSpoolPath);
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
  std::time_t t = std::time(nullptr);
  char when[32];
  std::tm tmv{};
  pclock_ToUtc(t, &tmv);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  std::printf("%s %s\n", when, line.c_str());
  std::fflush(stdout);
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

std::string SafeType(const std::string& type) {
  std::string s;
  for (char ch : type)
    if (std::isalnum(static_cast<unsigned char>(ch))) s += ch;
  return s.empty() || s.size() > 64 ? "Package" : s;
}

std::string FileInPackage(const SpkgPackage* p, const char* name, uint64_t max) {
  std::string data;
  if (kst_failed(qvSPKG_ReadFile(p, name, max, &data))) return {};
  return data;
}

// Verifies and files the exchange's package; the HTTP status to answer with, and why.
unsigned HandlePackage(SrvEndpoint* ep, Request* rq, const std::string& guid, const std::string& peer,
                       const std::string& keyHeader, const std::string& token, std::string* type,
                       std::string* reason) {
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

  if (*type != SPW_TYPE_POLL) {
    std::string rel = "agents/" + guid + "/received/" + std::to_string(Now()) + "-" +
                      RandomHex(4) + "-" + SafeType(*type);
    std::string dir = ep->config.sDir + "/" + rel;
    if (kst_failed(pfile_CreateDirs(dir)) || kst_failed(qvSPKG_UnpackA(raw, dir + "/files", 0)))
      return (*reason = "package not stored", SPW_HTTP_REFUSED);
    std::vector<SpkgInfoEntry> infos;
    std::string text = "[Info]\r\n";
    if (kst_succeeded(qvSPKG_ListInfo(raw, &infos)))
      for (const auto& i : infos) text += i.sName + "=" + i.sValue + "\r\n";
    if (kst_failed(pfile_ReplaceAtomic(dir + "/info.ini", text)) ||
        kst_failed(ep->store->AddReceived(guid, *type, rel, Now(), nullptr)))
      return (*reason = "package not stored", 500);
    if (*type == "AgentPubKey") {
      std::string k(reinterpret_cast<const char*>(claimed.data()), claimed.size());
      pfile_ReplaceAtomic(ep->config.sDir + "/agents/" + guid + "/agpubkey.bin", k);
      std::string props = FileInPackage(raw, "Props.ini", 16u << 20);
      pfile_ReplaceAtomic(ep->config.sDir + "/agents/" + guid + "/Props.ini", props);
    }
  }
  ep->store->TouchAgent(guid, Now(), peer);
  srv_AfterAgentPackage(ep->config.sDir, ep->keys, ep->store, guid, *type, raw,
                        [ep](const std::string& line) { Log(ep, line); });
  return SPW_HTTP_OK;
}

MHD_Result AnswerWithQueue(SrvEndpoint* ep, MHD_Connection* c, const std::string& guid, size_t* sent) {
  std::vector<SrvQueued> queued;
  ep->store->ListQueued(guid, kMaxFramesPerAnswer, &queued);
  auto* reader = new FrameReader;
  uint64_t total = 0;
  Pending pending{guid, {}, Now()};
  for (const auto& q : queued) {
    PFileIdentity id;
    if (kst_failed(pfile_Stat(q.sPath, &id))) continue;  // lost file: left for the operator
    if (reader->frames.empty()) {
      if (q.nHeadSent >= kMaxHeadSends) {
        std::string path;
        if (kst_succeeded(ep->store->Dequeue(guid, q.nId, &path)) && !path.empty()) pfile_Delete(path);
        Log(ep, "dropped " + q.sType + " " + std::to_string(q.nId) + " for " + guid + " after " +
                    std::to_string(q.nHeadSent) + " answers without acknowledgement");
        continue;
      }
      ep->store->CountHeadSent(guid, q.nId);
    }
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
  std::string guid = Header(c, SPW_HDR_AGENT);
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
  size_t taken = 0, refused = 0;
  for (const auto& a : acks) {
    if (!pending.ids.count(a.nId)) continue;  // not sent in that answer
    std::string path;
    if (kst_succeeded(ep->store->Dequeue(guid, a.nId, &path)) && !path.empty()) pfile_Delete(path);
    a.bAccepted ? ++taken : ++refused;
  }
  Log(ep, "ack " + guid + " accepted=" + std::to_string(taken) + " refused=" + std::to_string(refused));
  return Answer(c, SPW_HTTP_OK, "");
}

MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** conCls) {
  SrvEndpoint* ep = static_cast<SrvEndpoint*>(cls);
  Request* rq = static_cast<Request*>(*conCls);
  if (!rq) {
    if (std::string_view(method) != "POST") return Answer(c, 405, "");
    bool exchange = std::string_view(url) == SPW_PATH_EXCHANGE;
    if (!exchange && std::string_view(url) != SPW_PATH_ACK) return Answer(c, 404, "");
    rq = new Request;
    rq->bExchange = exchange;
    if (exchange) {
      std::string spoolDir = ep->config.sDir + "/spool";
      if (kst_failed(pfile_CreateDirs(spoolDir)) ||
          kst_failed(pfile_MakeTempName(spoolDir, "req", 0, &rq->sSpoolPath)) ||
          !(rq->spool = std::fopen(rq->sSpoolPath.c_str(), "wb")))
        rq->bWriteFailed = true;
    }
    *conCls = rq;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    rq->nBytes += n;
    if (rq->bExchange) {
      // A package may be a little over its content bound: records and signature.
      if (rq->nBytes > ep->config.limits.nMaxPackageBytes + (1u << 20)) rq->bTooLarge = true;
      if (!rq->bTooLarge && !rq->bWriteFailed && std::fwrite(upload, 1, n, rq->spool) != n)
        rq->bWriteFailed = true;
    } else if (rq->sBody.size() + n > kMaxAckBody) {
      rq->bTooLarge = true;
    } else {
      rq->sBody.append(upload, n);
    }
    return MHD_YES;
  }
  if (!rq->bExchange) return HandleAck(ep, c, rq);

  std::string guid = Header(c, SPW_HDR_AGENT);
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
  if (status != SPW_HTTP_OK) {
    Log(ep, "exchange " + guid + " from " + peer + " in=" + (type.empty() ? "-" : type) +
                " status=" + std::to_string(status) + " " + reason);
    return Answer(c, status, reason);
  }
  size_t sent = 0;
  MHD_Result ok = AnswerWithQueue(ep, c, guid, &sent);
  Log(ep, "exchange " + guid + " from " + peer + " in=" + type + " bytes=" +
              std::to_string(rq->nBytes) + " out=" + std::to_string(sent) + " status=200");
  return ok;
}

void OnCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*conCls);
  *conCls = nullptr;
}

}  // namespace

KstStatus srv_StartEndpoint(const SrvConfig& config, SrvKeys* keys, SrvStore* store,
                            SrvEndpoint** out) {
  *out = nullptr;
  SockAddrBuf addr;
  if (kst_failed(netaddr_MakeIPv4("127.0.0.1", config.nPort, &addr))) return KST_E_INVALID_ARG;
  auto ep = std::make_unique<SrvEndpoint>();
  ep->config = config;
  ep->keys = keys;
  ep->store = store;
  ep->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_TLS | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, OnRequest, ep.get(),
      MHD_OPTION_SOCK_ADDR, netaddr_Data(addr),
      MHD_OPTION_HTTPS_MEM_KEY, keys->sKeyPem.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, keys->sCertPem.c_str(),
      MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:+VERS-TLS1.3",
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(1u << 20),
      MHD_OPTION_CONNECTION_TIMEOUT, 120u,
      MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, nullptr,
      MHD_OPTION_END);
  if (!ep->daemon) return KST_E_FAIL;
  *out = ep.release();
  return KST_OK;
}

void srv_StopEndpoint(SrvEndpoint* ep) {
  if (!ep) return;
  if (ep->daemon) MHD_stop_daemon(ep->daemon);
  delete ep;
}
