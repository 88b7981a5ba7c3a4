// The pipe object: options, starting exchanges on the work queue with exactly one 0x2003 per
// call, the local address, release, and the wake-up path from the HTTP listener.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <sstream>

#include "platform/file.h"
#include "common/text.h"
#include "libs/http/qvhttp32.h"
#include "libs/sign/sign.h"
#include "libs/spipe/pipe_internal.h"
#include "libs/spipe/wire.h"

namespace {

constexpr uint32_t kMaxGuidBytes = 999;
constexpr uint32_t kMaxTextBytes = 1u << 20;
constexpr uint32_t kMaxKeyBytes = 4096;
constexpr int64_t kPingWindowSeconds = 600;  // a wake-up older or newer than this is refused
constexpr size_t kPingMemory = 256;
constexpr uint32_t kMaxPingItems = 16;
constexpr uint64_t kMaxPingItemBytes = 1024;

// An 8-bit text option: size counts the terminator; the text ends at its first zero.
bool TakeText(const void* value, uint32_t size, uint32_t max, std::string* out) {
  if (!value || size == 0 || size > max) return false;
  const char* p = static_cast<const char*>(value);
  size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  out->assign(p, n);
  return true;
}

// The loaded key of a private key buffer (protected or not) and its public key's DER.
bool LoadPrivateKey(const uint8_t* buf, uint32_t size, SpipePrivateKey* key,
                    std::vector<uint8_t>* pubDer) {
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return false;
  QrvSignSessionPtr session(s);
  std::vector<uint8_t> bare;
  if (kst_failed(qrvsign_UnprotectPrivateKeyBuffer(s, buf, size, &bare, nullptr))) return false;
  QrvPrivateKey* k = nullptr;
  if (kst_failed(qrvsign_GetPrivateKeyFromBuffer(s, bare.data(), static_cast<uint32_t>(bare.size()), &k)))
    return false;
  SpipePrivateKey loaded(k, QrvSignDeleter());
  QrvPublicKey* p = nullptr;
  if (kst_failed(qrvsign_GeneratePublicKey(s, k, &p))) return false;
  QrvPublicKeyPtr pub(p);
  uint32_t n = 0;
  if (kst_failed(qrvsign_GetPublicKeyBufferSize(s, p, &n))) return false;
  std::vector<uint8_t> pd(n);
  if (kst_failed(qrvsign_GetPublicKeyBuffer(s, p, pd.data(), n))) return false;
  *key = std::move(loaded);
  *pubDer = std::move(pd);
  return true;
}

SpipePublicKey LoadPublicKey(const uint8_t* buf, uint32_t size) {
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return nullptr;
  QrvSignSessionPtr session(s);
  QrvPublicKey* p = nullptr;
  if (kst_failed(qrvsign_GetPublicKeyFromBuffer(s, buf, size, &p))) return nullptr;
  return SpipePublicKey(p, QrvSignDeleter());
}

void AbortOnStop(void* pipe) { spipe_Abort(static_cast<QvSpipe*>(pipe)); }

// A name part for one wake-up's spool folder: unique in the process, random across processes.
std::string PingTag() {
  static std::atomic<uint64_t> counter{0};
  uint8_t b[4] = {};
  kst_ignore(qrvsign_RandomBytes(b, sizeof b), "the counter alone keeps the name unique here");
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%llu", b[0], b[1], b[2], b[3],
                static_cast<unsigned long long>(++counter));
  return text;
}

struct Job {
  QvSpipe* pipe;
  SpipeSnapshot snap;
  QvSpipeCallback cb;
  void* ctx;
};

// The end of every job, run or cancelled: the exchange is over before the agent hears of it,
// so its 0x2003 handler may start the next one; the job count drops only after the callback.
void Finish(Job* job, KstStatus result) {
  QvSpipe* pipe = job->pipe;
  {
    std::lock_guard<std::mutex> lock(pipe->mu);
    pipe->bBusy = false;
  }
  job->cb(job->ctx, QVSPIPE_MSG_CONNECTION_CLOSED, 0, static_cast<uintptr_t>(static_cast<uint32_t>(result)));
  delete job;
  std::lock_guard<std::mutex> lock(pipe->mu);
  --pipe->nJobs;
  pipe->cvJobs.notify_all();
}

void RunJob(void* p) {
  Job* job = static_cast<Job*>(p);
  KstStatus result = KST_E_FAIL;
  try {
    result = spipe_RunExchange(job->pipe, job->snap, job->cb, job->ctx);
  } catch (...) {
    result = KST_E_FAIL;
  }
  // Whatever the result, the exchange's received files are gone before the agent hears of it.
  spipe_SweepSpool(job->pipe);
  Finish(job, result);
}

void CancelJob(void* p) { Finish(static_cast<Job*>(p), KST_E_FAIL); }

}  // namespace

KstStatus qvSPIPE_Init(QvNet* net, QVWQHANDLE workQueue, const char* archiveDir, QvSpipe** pipe) {
  if (!pipe) return KST_E_INVALID_ARG;
  *pipe = nullptr;
  if (!net || !workQueue || !archiveDir || !*archiveDir) return KST_E_INVALID_ARG;
  QvSpipe* p = new (std::nothrow) QvSpipe;
  if (!p) return KST_E_FAIL;
  p->net = net;
  p->workQueue = workQueue;
  p->sSpoolDir = std::string(archiveDir) + "/spool";
  p->conn = spipe_ConnCreate(net);
  if (!p->conn || kst_failed(qvWQ_AddStopHook(workQueue, AbortOnStop, p))) {
    spipe_ConnRelease(p->conn);
    delete p;
    return KST_E_FAIL;
  }
  *pipe = p;
  return KST_OK;
}

KstStatus qvSPIPE_SetOption(QvSpipe* pipe, uint32_t option, const void* value, uint32_t size) {
  if (!pipe) return KST_E_INVALID_ARG;
  switch (option) {
    case QVSPIPE_OPT_SITE_INFO: {
      std::string text;
      SpipeSite site;
      if (!TakeText(value, size, kMaxTextBytes, &text) || kst_failed(spipe_ParseSite(text, &site)))
        return KST_E_INVALID_ARG;
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->site = std::move(site);
      pipe->bHasSite = true;
      return KST_OK;
    }
    case QVSPIPE_OPT_AGENT_CONFIG: {
      std::string text;
      if (!TakeText(value, size, kMaxTextBytes, &text)) return KST_E_INVALID_ARG;
      SpipeAgentConfig c = spipe_ParseAgentConfig(text);
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->config = std::move(c);
      return KST_OK;
    }
    case QVSPIPE_OPT_CALLBACK: {
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->callback = reinterpret_cast<QvSpipeCallback>(const_cast<void*>(value));
      return KST_OK;
    }
    case QVSPIPE_OPT_CONTEXT: {
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->context = const_cast<void*>(value);
      return KST_OK;
    }
    case QVSPIPE_OPT_PRIVATE_KEY: {
      // Decoded once here, not in every exchange; the same buffer again changes nothing.
      const uint8_t* b = static_cast<const uint8_t*>(value);
      if (!value || size == 0 || size > kMaxKeyBytes) return KST_E_INVALID_ARG;
      std::vector<uint8_t> given(b, b + size);
      {
        std::lock_guard<std::mutex> lock(pipe->mu);
        if (pipe->agentKey && pipe->privateKeyBuffer == given) return KST_OK;
      }
      SpipePrivateKey key;
      std::vector<uint8_t> pub;
      if (!LoadPrivateKey(b, size, &key, &pub)) return KST_E_INVALID_ARG;
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->privateKeyBuffer = std::move(given);
      pipe->agentKey = std::move(key);
      pipe->agentKeyDer = std::move(pub);
      return KST_OK;
    }
    case QVSPIPE_OPT_SERVER_KEY: {
      const uint8_t* b = static_cast<const uint8_t*>(value);
      if (!value || size == 0 || size > kMaxKeyBytes) return KST_E_INVALID_ARG;
      std::vector<uint8_t> der(b, b + size);
      {
        std::lock_guard<std::mutex> lock(pipe->mu);
        if (pipe->serverKey && pipe->serverKeyDer == der) return KST_OK;
      }
      SpipePublicKey key = LoadPublicKey(b, size);
      std::string pin = key ? spw_PinOfKey(b, size) : std::string();
      if (!key || pin.empty()) return KST_E_INVALID_ARG;
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->serverKeyDer = std::move(der);
      pipe->serverKey = std::move(key);
      pipe->sServerPin = std::move(pin);
      return KST_OK;
    }
    case QVSPIPE_OPT_AGENT_GUID: {
      std::string guid;
      if (!TakeText(value, size, kMaxGuidBytes + 1, &guid) || guid.empty()) return KST_E_INVALID_ARG;
      // It travels in a header: no control characters.
      for (unsigned char c : guid)
        if (c < 0x20 || c == 0x7F) return KST_E_INVALID_ARG;
      std::lock_guard<std::mutex> lock(pipe->mu);
      pipe->sGuid = std::move(guid);
      return KST_OK;
    }
    case QVSPIPE_OPT_HTTP_LISTENER: {
      void* old = nullptr;
      {
        std::lock_guard<std::mutex> lock(pipe->mu);
        old = pipe->listener;
        pipe->listener = const_cast<void*>(value);
      }
      if (old && old != value) qvhttp_SetPackageHandler(old, nullptr, nullptr);
      if (value && kst_failed(qvhttp_SetPackageHandler(const_cast<void*>(value), spipe_OnWakeUp, pipe))) {
        std::lock_guard<std::mutex> lock(pipe->mu);
        pipe->listener = nullptr;
        return KST_E_INVALID_ARG;
      }
      return KST_OK;
    }
    default:
      return KST_E_INVALID_ARG;
  }
}

KstStatus qvSPIPE_SendAndReceive(QvSpipe* pipe, uint32_t flags) {
  if (!pipe || flags != 1) return KST_E_INVALID_ARG;
  Job* job = new (std::nothrow) Job{pipe, {}, nullptr, nullptr};
  std::unique_lock<std::mutex> lock(pipe->mu);
  QvSpipeCallback cb = pipe->callback;
  void* ctx = pipe->context;
  if (!cb || !job) {
    delete job;
    return cb ? KST_E_FAIL : KST_E_INVALID_ARG;
  }
  bool ready = !pipe->bReleasing && !pipe->bBusy && pipe->bHasSite && !pipe->sGuid.empty() &&
               pipe->agentKey != nullptr;
  if (ready) {
    job->snap = SpipeSnapshot{pipe->site,      pipe->config,     pipe->agentKey, pipe->agentKeyDer,
                              pipe->serverKey, pipe->sServerPin, pipe->sGuid};
    job->cb = cb;
    job->ctx = ctx;
    pipe->bBusy = true;
    ++pipe->nJobs;
    // A stop of the queue that comes after this post aborts the job again; one before it
    // makes the post fail.
    pipe->bAbort = false;
    lock.unlock();
    if (kst_succeeded(qvWQ_Post(pipe->workQueue, RunJob, CancelJob, job))) return KST_OK;
    lock.lock();
    pipe->bBusy = false;
    --pipe->nJobs;
    pipe->cvJobs.notify_all();
  }
  lock.unlock();
  delete job;
  // Not started: the agent still hears that the connection is closed.
  cb(ctx, QVSPIPE_MSG_CONNECTION_CLOSED, 0, static_cast<uintptr_t>(static_cast<uint32_t>(KST_E_FAIL)));
  return KST_E_FAIL;
}

KstStatus qvSPIPE_GetLocalIPAddress(QvSpipe* pipe, char* buffer, uint32_t size) {
  if (!pipe || !buffer || size == 0) return KST_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(pipe->mu);
  buffer[0] = '\0';
  if (pipe->sLocalIp.empty()) return KST_E_NOT_FOUND;
  if (pipe->sLocalIp.size() + 1 > size) return KST_E_MORE_DATA;
  pipe->sLocalIp.copy(buffer, pipe->sLocalIp.size());
  buffer[pipe->sLocalIp.size()] = '\0';
  return KST_OK;
}

KstStatus qvSPIPE_Release(QvSpipe* pipe) {
  if (!pipe) return KST_OK;
  void* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(pipe->mu);
    pipe->bReleasing = true;
    listener = pipe->listener;
    pipe->listener = nullptr;
  }
  // When this returns no wake-up handler call is running any more.
  if (listener) kst_ignore(qvhttp_SetPackageHandler(listener, nullptr, nullptr), "only fails for a released listener");
  kst_ignore(qvWQ_RemoveStopHook(pipe->workQueue, AbortOnStop, pipe), "added at init");
  spipe_Abort(pipe);  // a running exchange ends now instead of running to its end
  {
    std::unique_lock<std::mutex> lock(pipe->mu);
    pipe->cvJobs.wait(lock, [&] { return pipe->nJobs == 0; });
  }
  spipe_ConnRelease(pipe->conn);
  delete pipe;
  return KST_OK;
}

// A server-signed "AgentPing" POSTed to the listener: verified like an exchange's package,
// fresh ("PingIssued" within the window) and not seen before ("PingNonce"), then handed to
// 0x2004. Other package types never come this way: the listener is plain HTTP.
int32_t spipe_OnWakeUp(void* ctx, const uint8_t* data, size_t n) {
  QvSpipe* pipe = static_cast<QvSpipe*>(ctx);
  SpipePublicKey serverKey;
  QvSpipeCallback cb;
  void* cbCtx;
  std::string guid;
  {
    std::lock_guard<std::mutex> lock(pipe->mu);
    serverKey = pipe->serverKey;
    guid = pipe->sGuid;
    cb = pipe->callback;
    cbCtx = pipe->context;
  }
  if (!cb || !serverKey || guid.empty()) return KST_E_FAIL;
  // Each wake-up spools into a folder of its own, which no exchange's sweep touches.
  std::string spool = pipe->sSpoolDir + "/ping-" + PingTag();
  {
    std::lock_guard<std::mutex> lock(pipe->pingMu);
    pipe->livePingSpools.insert(spool);
  }
  struct Done {
    QvSpipe* pipe;
    std::string spool;
    ~Done() {
      kst_ignore(pfile_DeleteTree(spool), "nothing to report to when a wake-up ends");
      std::lock_guard<std::mutex> lock(pipe->pingMu);
      pipe->livePingSpools.erase(spool);
    }
  } done{pipe, spool};
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), n));
  SpkgPackage* raw = nullptr;
  // A ping is a few short items and never a file: anything more is refused as it is read.
  SpkgLimits limits;
  limits.nMaxItemBytes = kMaxPingItemBytes;
  limits.nMaxFileBytes = 0;
  limits.nMaxPackageBytes = n;
  limits.nMaxEntries = kMaxPingItems;
  KstStatus st = qvSPKG_ReadFromStream(in, serverKey.get(), spool, limits, &raw);
  if (kst_failed(st)) return st;
  SpkgPackagePtr pkg(raw);
  char type[64], issued[32], nonce[80], target[1000];
  uint32_t nt = sizeof type, ni = sizeof issued, nn = sizeof nonce, ng = sizeof target;
  // The target GUID ties a ping to this agent: a captured one cannot wake the server's others.
  if (kst_failed(qvSPKG_GetInfoA(raw, "PackageType", type, &nt)) ||
      std::string_view(type) != "AgentPing" ||
      kst_failed(qvSPKG_GetInfoA(raw, "PingIssued", issued, &ni)) ||
      kst_failed(qvSPKG_GetInfoA(raw, "PingNonce", nonce, &nn)) || nn == 0 ||
      kst_failed(qvSPKG_GetInfoA(raw, "AgentGUID", target, &ng)) ||
      !text_EqualNoCaseUtf8(target, guid))
    return KST_E_FAIL;
  char* end = nullptr;
  long long t = std::strtoll(issued, &end, 10);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (end == issued || *end != '\0' || t < now - kPingWindowSeconds || t > now + kPingWindowSeconds)
    return KST_E_FAIL;
  {
    std::lock_guard<std::mutex> lock(pipe->pingMu);
    for (const auto& seen : pipe->seenPings)
      if (seen == nonce) return KST_E_FAIL;  // a replay
    pipe->seenPings.push_back(nonce);
    if (pipe->seenPings.size() > kPingMemory) pipe->seenPings.pop_front();
  }
  SpkgPackage* handle = raw;
  return cb(cbCtx, QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK, 0, reinterpret_cast<uintptr_t>(&handle));
}

void spipe_Abort(QvSpipe* pipe) {
  pipe->bAbort = true;
  std::lock_guard<std::mutex> lock(pipe->abortMu);
  if (pipe->pUp) pipe->pUp->Abort();
  if (pipe->pDown) pipe->pDown->Abort();
  spipe_ConnWake(pipe->conn);
}

void spipe_SweepSpool(QvSpipe* pipe) {
  std::set<std::string> live;
  {
    std::lock_guard<std::mutex> lock(pipe->pingMu);
    live = pipe->livePingSpools;
  }
  PFileFind* raw = nullptr;
  PFileFindData e;
  if (pfile_FindFirst(pipe->sSpoolDir + "/*", &raw, &e) != KST_OK) return;
  PFileFindPtr find(raw);
  do {
    if (e.szName == "." || e.szName == "..") continue;
    const std::string path = pipe->sSpoolDir + "/" + e.szName;
    if (live.count(path)) continue;
    kst_ignore(pfile_DeleteTree(path), "what cannot go now goes at the next sweep");
  } while (pfile_FindNext(find.get(), &e) == KST_OK);
}
