// The listener object, its five calls and the request handling on Winsock: one thread accepts
// connections and reads requests (select over every connection, each connection's deadline
// kept there); a complete request goes to one of nThreads workers, which answer it (a file of
// the folder, or the package handler's verdict) and hand a kept connection back.
//
// The same rules as the POSIX listener: at most nMaxConnections open, one address all but two
// of them; a request's headers due within the request time (after the idle time on a kept
// connection), its body within that time again; no deadline while the answer goes out.
#define FD_SETSIZE 1100  // select over up to kMaxConnections sockets, with room to spare
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "common/status.h"
#include "common/text.h"
#include "libs/http/http_files.h"
#include "libs/http/qvhttp32.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMagicLive = 0x51564854;  // marks a handle that was not released
constexpr uint32_t kMaxThreads = 16;
constexpr int32_t kMaxConnections = 1024;
constexpr unsigned kConnectionTimeoutSec = 10;  // an idle client cannot hold a slot for long
// One address may hold all but this many of the slots, so trickling clients from one address
// leave room for the server's pings.
constexpr int32_t kSlotsKeptFromOnePeer = 2;
constexpr size_t kFileBlock = 32 * 1024;
constexpr size_t kMaxHead = 32 * 1024;  // request line and headers
constexpr size_t kReadBlock = 64 * 1024;

enum class Phase { kHead, kBody, kBusy };
enum class Chunk { kSize, kData, kDataEnd, kTrailer };

// One connection and the request it is reading.
struct Conn {
  SOCKET s = INVALID_SOCKET;
  uint32_t nPeer = 0;  // IPv4 address, host order
  std::string in;      // received and not yet taken
  Phase phase = Phase::kHead;
  Clock::time_point deadline;   // of the headers or the body
  Clock::time_point idleUntil;  // no byte at all since this long: the connection goes
  // The request.
  std::string sMethod, sTarget;
  bool bKeepAlive = true;
  bool bChunked = false;
  uint64_t nLeft = 0;  // body bytes still to come (Content-Length), or of the current chunk
  Chunk chunk = Chunk::kSize;
  std::string sBody;
  bool bTooBig = false;
  bool bPackage = false;  // a POST to the ping path
  bool bExpectContinue = false;
};

struct QvHttpServer;

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Conn*> ready;     // complete requests, for the workers
  std::deque<Conn*> answered;  // connections kept after their answer, for the loop
  std::deque<Conn*> ended;     // connections to close, for the loop
  std::set<Conn*> all;         // every open connection (Stop cuts those being answered)
  bool bStop = false;
};

struct QvHttpServer {
  uint32_t nMagic = kMagicLive;
  std::string sDocFolder;
  void* pNetwork = nullptr;  // kept for the pipe; the listener itself does not use them
  void* pWorkQueue = nullptr;
  uint32_t nThreads = 1;
  std::atomic<bool> bAcceptPackages{false};
  std::atomic<uint32_t> nMaxPackage{QVHTTP_DEFAULT_MAX_PACKAGE};
  std::atomic<uint32_t> nRequestSeconds{QVHTTP_DEFAULT_REQUEST_SECONDS};
  // Requests hold it shared while they call the handler; registration holds it exclusive,
  // so replacing the handler waits for calls of the old one to end.
  std::shared_mutex handlerLock;
  QvHttpPackageHandler pfnHandler = nullptr;
  void* pHandlerCtx = nullptr;

  // While running (controlling thread only, but for the members the threads share).
  bool bRunning = false;
  SOCKET listener = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;  // a loopback datagram socket the loop also waits on
  sockaddr_in wakeAddr{};
  uint16_t nPort = 0;
  int32_t nMaxConn = 5;
  std::atomic<bool> bStop{false};
  Worker work;
  std::thread loop;
  std::vector<std::thread> workers;
};

QvHttpServer* AsServer(void* h) {
  auto* s = static_cast<QvHttpServer*>(h);
  return (s != nullptr && s->nMagic == kMagicLive) ? s : nullptr;
}

void Wake(QvHttpServer* s) {
  char b = 1;
  sendto(s->wake, &b, 1, 0, reinterpret_cast<const sockaddr*>(&s->wakeAddr), sizeof s->wakeAddr);
}

Clock::duration Seconds(unsigned n) { return std::chrono::seconds(n); }

// ---- answers (worker threads, and the loop for answers given before a body) ----

bool SendAll(SOCKET s, const char* p, size_t n) {
  while (n > 0) {
    int k = send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

const char* Reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string Head(int code, const char* type, uint64_t length, bool keep, const char* extra = "") {
  char line[512];
  std::snprintf(line, sizeof line,
                "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n%s%s\r\n", code,
                Reason(code), type, static_cast<unsigned long long>(length), extra,
                keep ? "" : "Connection: close\r\n");
  return line;
}

// An answer of a few words; only its head for a HEAD request.
bool SendText(SOCKET s, int code, const char* text, bool keep, bool head = false) {
  const char* extra = code == 405 ? "Allow: GET, HEAD, POST\r\n" : "";
  std::string r = Head(code, "text/plain", std::strlen(text), keep, extra);
  if (!head) r += text;
  return SendAll(s, r.data(), r.size());
}

// Whether the connection can take the next request.
bool ServeFile(QvHttpServer* s, Conn* c, bool head) {
  const bool keep = c->bKeepAlive;
  // The folder is for this machine's own callers; the network only ever reaches "/ping".
  if ((c->nPeer >> 24) != 127) return SendText(c->s, 403, "Forbidden", keep, head) && keep;
  std::string path;
  KstStatus st = httpfile_DecodeTarget(c->sTarget, &path);
  if (st == KST_E_INVALID_ARG) return SendText(c->s, 400, "Bad Request", keep, head) && keep;
  std::string file;
  if (kst_failed(st) || kst_failed(httpfile_Resolve(s->sDocFolder, path, &file)))
    return SendText(c->s, 404, "Not Found", keep, head) && keep;
  PFilePtr f;
  uint64_t size = 0;
  if (pfile_Open(file, PFILE_OPEN_READ, &f) != KST_OK || pfile_Size(f.get(), &size) != KST_OK)
    return SendText(c->s, 404, "Not Found", keep, head) && keep;
  std::string h = Head(200, httpfile_ContentType(file), size, keep, "X-Content-Type-Options: nosniff\r\n");
  if (!SendAll(c->s, h.data(), h.size())) return false;
  if (head) return keep;
  std::vector<char> buf(kFileBlock);
  for (uint64_t pos = 0; pos < size;) {
    size_t n = 0;
    // A file cut shorter while it is sent ends the connection, never with garbage.
    if (pfile_ReadAt(f.get(), pos, buf.data(), static_cast<size_t>(std::min<uint64_t>(kFileBlock, size - pos)), &n) != KST_OK ||
        n == 0 || !SendAll(c->s, buf.data(), n))
      return false;
    pos += n;
  }
  return keep;
}

bool DeliverPackage(QvHttpServer* s, Conn* c) {
  const bool keep = c->bKeepAlive;
  if (c->bTooBig) return SendText(c->s, 413, "Too Large", keep) && keep;
  int32_t rc;
  {
    std::shared_lock lock(s->handlerLock);
    if (s->pfnHandler == nullptr) return SendText(c->s, 503, "No Handler", keep) && keep;
    rc = s->pfnHandler(s->pHandlerCtx, reinterpret_cast<const uint8_t*>(c->sBody.data()), c->sBody.size());
  }
  return (rc >= 0 ? SendText(c->s, 200, "OK", keep) : SendText(c->s, 403, "Refused", keep)) && keep;
}

void WorkerLoop(QvHttpServer* s) {
  Worker& w = s->work;
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return w.bStop || !w.ready.empty(); });
    if (w.bStop) return;
    Conn* c = w.ready.front();
    w.ready.pop_front();
    lock.unlock();
    bool keep = false;
    try {
      keep = c->bPackage ? DeliverPackage(s, c) : ServeFile(s, c, c->sMethod == "HEAD");
    } catch (...) {
      keep = false;  // the connection ends
    }
    lock.lock();
    (keep ? w.answered : w.ended).push_back(c);
    Wake(s);
  }
}

// ---- reading requests (the loop thread) ----

void Close(QvHttpServer* s, Conn* c) {
  {
    std::lock_guard<std::mutex> lock(s->work.mu);
    s->work.all.erase(c);
  }
  closesocket(c->s);
  delete c;
}

// An answer before the body was read: the connection cannot be kept.
void AnswerEarly(QvHttpServer* s, Conn* c, int code, const char* text) {
  SendText(c->s, code, text, false);
  shutdown(c->s, SD_SEND);
  Close(s, c);
}

void NextRequest(QvHttpServer* s, Conn* c, bool kept) {
  c->phase = Phase::kHead;
  c->sMethod.clear();
  c->sTarget.clear();
  c->sBody.clear();
  c->bTooBig = c->bPackage = c->bChunked = c->bExpectContinue = false;
  c->nLeft = 0;
  c->chunk = Chunk::kSize;
  const Clock::time_point now = Clock::now();
  // A kept connection may wait for its next request, whose headers are then due in time.
  c->deadline = now + Seconds(s->nRequestSeconds.load() + (kept ? kConnectionTimeoutSec : 0));
  c->idleUntil = now + Seconds(kConnectionTimeoutSec);
}

std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Parses the head in c->in[0..end); false for a malformed one.
bool ParseHead(Conn* c, size_t end, bool* hasLength) {
  std::string_view head(c->in.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0) return false;
  c->sMethod.assign(line.substr(0, sp1));
  c->sTarget.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  c->bKeepAlive = version == "HTTP/1.1";
  *hasLength = false;
  c->nLeft = 0;
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string name = Lower(h.substr(0, colon));
    const std::string_view value = text_Trim(h.substr(colon + 1));
    if (name == "content-length") {
      uint64_t n = 0;
      if (value.empty() || value.size() > 19) return false;
      for (char ch : value) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<uint64_t>(ch - '0');
      }
      if (*hasLength && n != c->nLeft) return false;
      *hasLength = true;
      c->nLeft = n;
    } else if (name == "transfer-encoding") {
      if (Lower(value) != "chunked") return false;
      c->bChunked = true;
    } else if (name == "expect") {
      c->bExpectContinue = Lower(value) == "100-continue";
    } else if (name == "connection") {
      const std::string v = Lower(value);
      if (v == "close") c->bKeepAlive = false;
      else if (v == "keep-alive") c->bKeepAlive = true;
    }
  }
  if (c->bChunked) {
    if (*hasLength) return false;  // both: refused, it would let two readers disagree
    c->nLeft = 0;
  }
  return true;
}

void TakeBodyBytes(QvHttpServer* s, Conn* c, const char* p, size_t n) {
  if (!c->bPackage || n == 0) return;  // a GET's body is dropped
  const uint32_t limit = s->nMaxPackage.load();
  if (!c->bTooBig && c->sBody.size() + n <= limit) {
    c->sBody.append(p, n);
  } else {
    // Undeclared (chunked) bodies: drop the rest and answer once the body has ended.
    c->bTooBig = true;
    c->sBody.clear();
  }
}

// Takes what c->in holds of the body; 1 when the body is complete, 0 for more, -1 malformed.
int ReadBody(QvHttpServer* s, Conn* c, size_t* used) {
  size_t at = 0;
  const std::string& in = c->in;
  auto done = [&](int r) {
    *used = at;
    return r;
  };
  if (!c->bChunked) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(c->nLeft, in.size()));
    TakeBodyBytes(s, c, in.data(), k);
    at = k;
    c->nLeft -= k;
    return done(c->nLeft == 0 ? 1 : 0);
  }
  for (;;) {
    switch (c->chunk) {
      case Chunk::kSize: {
        size_t e = in.find("\r\n", at);
        if (e == std::string::npos) return done(in.size() - at > 64 ? -1 : 0);
        std::string_view line(in.data() + at, e - at);
        line = line.substr(0, line.find(';'));  // extensions are ignored
        line = text_Trim(line);
        if (line.empty() || line.size() > 15) return done(-1);
        uint64_t n = 0;
        for (char ch : line) {
          int d = std::isxdigit(static_cast<unsigned char>(ch)) ? (ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10) : -1;
          if (d < 0) return done(-1);
          n = n * 16 + static_cast<uint64_t>(d);
        }
        at = e + 2;
        c->nLeft = n;
        c->chunk = n == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      }
      case Chunk::kData: {
        size_t k = static_cast<size_t>(std::min<uint64_t>(c->nLeft, in.size() - at));
        TakeBodyBytes(s, c, in.data() + at, k);
        at += k;
        c->nLeft -= k;
        if (c->nLeft > 0) return done(0);
        c->chunk = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd:
        if (in.size() - at < 2) return done(0);
        if (in.compare(at, 2, "\r\n") != 0) return done(-1);
        at += 2;
        c->chunk = Chunk::kSize;
        break;
      case Chunk::kTrailer: {
        size_t e = in.find("\r\n", at);
        if (e == std::string::npos) return done(in.size() - at > kMaxHead ? -1 : 0);
        const bool last = e == at;
        at = e + 2;
        if (last) return done(1);
        break;
      }
    }
  }
}

// Works on what the connection has received; false when the connection was closed.
bool Process(QvHttpServer* s, Conn* c) {
  for (;;) {
    if (c->phase == Phase::kHead) {
      size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c->in.size() > kMaxHead) {
          AnswerEarly(s, c, 431, "Too Large");
          return false;
        }
        return true;
      }
      if (end + 4 > kMaxHead) {
        AnswerEarly(s, c, 431, "Too Large");
        return false;
      }
      bool hasLength = false;
      if (!ParseHead(c, end + 2, &hasLength)) {
        AnswerEarly(s, c, 400, "Bad Request");
        return false;
      }
      c->in.erase(0, end + 4);
      // The headers are in; a body must follow within the same time (GET and HEAD have none).
      c->phase = Phase::kBody;
      c->deadline = Clock::now() + Seconds(s->nRequestSeconds.load());
      const std::string& m = c->sMethod;
      if (m == "POST") {
        std::string path;
        if (!s->bAcceptPackages.load() || kst_failed(httpfile_DecodeTarget(c->sTarget, &path)) ||
            path != QVHTTP_PING_PATH) {
          AnswerEarly(s, c, 404, "Not Found");
          return false;
        }
        // Refuse a declared oversize body before reading it.
        if (!c->bChunked && c->nLeft > s->nMaxPackage.load()) {
          AnswerEarly(s, c, 413, "Too Large");
          return false;
        }
        c->bPackage = true;
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (c->bExpectContinue && !SendAll(c->s, kContinue, sizeof kContinue - 1)) {
          Close(s, c);
          return false;
        }
      } else if (m != "GET" && m != "HEAD") {
        AnswerEarly(s, c, 405, "Method Not Allowed");
        return false;
      }
    }
    if (c->phase != Phase::kBody) return true;
    size_t used = 0;
    int r = ReadBody(s, c, &used);
    c->in.erase(0, used);
    if (r < 0) {
      AnswerEarly(s, c, 400, "Bad Request");
      return false;
    }
    if (r == 0) return true;
    // The body is in: no deadline while the answer goes out.
    c->phase = Phase::kBusy;
    std::lock_guard<std::mutex> lock(s->work.mu);
    s->work.ready.push_back(c);
    s->work.cv.notify_one();
    return true;
  }
}

void Accept(QvHttpServer* s, std::vector<Conn*>* conns) {
  for (;;) {
    sockaddr_in peer{};
    int len = sizeof peer;
    SOCKET a = accept(s->listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (a == INVALID_SOCKET) return;
    const uint32_t ip = ntohl(peer.sin_addr.s_addr);
    const int32_t perPeer = std::max<int32_t>(1, s->nMaxConn - kSlotsKeptFromOnePeer);
    int32_t fromPeer = 0;
    for (Conn* c : *conns) fromPeer += c->nPeer == ip ? 1 : 0;
    if (static_cast<int32_t>(conns->size()) >= s->nMaxConn || fromPeer >= perPeer) {
      closesocket(a);
      continue;
    }
    u_long blocking = 0;
    ioctlsocket(a, FIONBIO, &blocking);  // answers are sent blocking, by the workers
    DWORD sendMs = kConnectionTimeoutSec * 1000;
    setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendMs), sizeof sendMs);
    Conn* c = new Conn;
    c->s = a;
    c->nPeer = ip;
    NextRequest(s, c, false);
    {
      std::lock_guard<std::mutex> lock(s->work.mu);
      s->work.all.insert(c);
    }
    conns->push_back(c);
  }
}

void Loop(QvHttpServer* s) {
  std::vector<Conn*> conns;  // every open connection, those being answered included
  std::vector<char> buf(kReadBlock);
  while (!s->bStop.load()) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s->listener, &rd);
    FD_SET(s->wake, &rd);
    Clock::time_point next = Clock::now() + std::chrono::hours(1);
    for (Conn* c : conns) {
      if (c->phase == Phase::kBusy) continue;
      FD_SET(c->s, &rd);
      next = std::min({next, c->deadline, c->idleUntil});
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
    if (wait.count() < 0) wait = std::chrono::microseconds(0);
    timeval tv{static_cast<long>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000)};
    int n = select(0, &rd, nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (FD_ISSET(s->wake, &rd)) {
      char drain[64];
      while (recv(s->wake, drain, sizeof drain, 0) > 0) {
      }
    }
    std::vector<Conn*> back, gone;
    {
      std::lock_guard<std::mutex> lock(s->work.mu);
      back.assign(s->work.answered.begin(), s->work.answered.end());
      gone.assign(s->work.ended.begin(), s->work.ended.end());
      s->work.answered.clear();
      s->work.ended.clear();
    }
    auto forget = [&](Conn* c) { conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end()); };
    for (Conn* c : gone) {
      forget(c);
      Close(s, c);
    }
    for (Conn* c : back) {
      NextRequest(s, c, true);
      if (!c->in.empty() && !Process(s, c)) forget(c);  // a request sent before the answer
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < conns.size();) {
      Conn* c = conns[i];
      bool open = true;
      if (c->phase != Phase::kBusy && FD_ISSET(c->s, &rd)) {
        int k = recv(c->s, buf.data(), static_cast<int>(buf.size()), 0);
        if (k <= 0) {
          Close(s, c);
          open = false;
        } else {
          c->in.append(buf.data(), static_cast<size_t>(k));
          c->idleUntil = now + Seconds(kConnectionTimeoutSec);
          open = Process(s, c);
        }
      } else if (c->phase != Phase::kBusy && (now >= c->deadline || now >= c->idleUntil)) {
        // A slow client (a byte every few seconds) loses its slot at the deadline.
        Close(s, c);
        open = false;
      }
      if (open) ++i;
      else conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (FD_ISSET(s->listener, &rd)) Accept(s, &conns);
  }
  // Stop: the connections being answered end with their workers (Stop waits for them).
  for (Conn* c : conns)
    if (c->phase != Phase::kBusy) Close(s, c);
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

// A dotted quad of exactly four decimal parts.
bool ParseIPv4(const char* text, in_addr* out) {
  if (text == nullptr) return false;
  int parts = 0;
  uint32_t v = 0;
  const char* p = text;
  while (parts < 4) {
    if (*p < '0' || *p > '9') return false;
    uint32_t n = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) n = n * 10 + static_cast<uint32_t>(*p++ - '0'), ++digits;
    if (n > 255 || digits > 3) return false;
    v = (v << 8) | n;
    ++parts;
    if (parts < 4 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  out->s_addr = htonl(v);
  return true;
}

void EndSockets(QvHttpServer* s) {
  if (s->listener != INVALID_SOCKET) closesocket(s->listener);
  if (s->wake != INVALID_SOCKET) closesocket(s->wake);
  s->listener = s->wake = INVALID_SOCKET;
}

int32_t Start(void* hServer, int32_t nFamily, int32_t nSockType, int32_t nProtocol,
              const char* pszAddress, int32_t nPort, int32_t nMaxConnections, uint32_t nFlags) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  if (s->bRunning) return KST_E_EXISTS;
  if (nFamily != 2 || nSockType != 1 || (nProtocol != 0 && nProtocol != 6) || nPort < 0 ||
      nPort > 65535 || nMaxConnections < static_cast<int32_t>(s->nThreads) ||
      nMaxConnections > kMaxConnections || nFlags != 0) {
    return KST_E_INVALID_ARG;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  if (!ParseIPv4(pszAddress, &addr.sin_addr)) return KST_E_INVALID_ARG;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return KST_E_FAIL;
  s->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  s->wake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  BOOL exclusive = TRUE;  // no other socket may take the port while it is ours
  sockaddr_in bound{};
  int len = sizeof bound;
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long nonBlocking = 1;
  int wakeLen = sizeof s->wakeAddr;
  bool ok = s->listener != INVALID_SOCKET && s->wake != INVALID_SOCKET &&
            setsockopt(s->listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0 &&
            bind(s->listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(s->listener, SOMAXCONN) == 0 &&
            getsockname(s->listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
            ioctlsocket(s->listener, FIONBIO, &nonBlocking) == 0 &&
            bind(s->wake, reinterpret_cast<const sockaddr*>(&loop), sizeof loop) == 0 &&
            getsockname(s->wake, reinterpret_cast<sockaddr*>(&s->wakeAddr), &wakeLen) == 0 &&
            ioctlsocket(s->wake, FIONBIO, &nonBlocking) == 0;
  if (!ok) {
    EndSockets(s);
    WSACleanup();
    return KST_E_FAIL;
  }
  s->nPort = ntohs(bound.sin_port);
  s->nMaxConn = nMaxConnections;
  s->bStop = false;
  s->work.bStop = false;
  try {
    s->loop = std::thread(Loop, s);
    for (uint32_t i = 0; i < s->nThreads; ++i) s->workers.emplace_back(WorkerLoop, s);
  } catch (...) {
    s->bRunning = true;  // what was started ends through Stop
    return KST_E_FAIL;
  }
  s->bRunning = true;
  return KST_OK;
}

int32_t Stop(void* hServer) {
  QvHttpServer* s = AsServer(hServer);
  if (s == nullptr) return KST_E_INVALID_ARG;
  if (!s->bRunning) return KST_OK;
  s->bStop = true;
  Wake(s);
  if (s->loop.joinable()) s->loop.join();
  {
    // Connections still being answered are cut, so a worker blocked on a slow client ends.
    std::lock_guard<std::mutex> lock(s->work.mu);
    s->work.bStop = true;
    for (Conn* c : s->work.all) shutdown(c->s, SD_BOTH);
    s->work.cv.notify_all();
  }
  for (std::thread& t : s->workers) t.join();
  s->workers.clear();
  {
    std::lock_guard<std::mutex> lock(s->work.mu);
    for (Conn* c : s->work.all) {
      closesocket(c->s);
      delete c;
    }
    s->work.all.clear();
    s->work.ready.clear();
    s->work.answered.clear();
    s->work.ended.clear();
  }
  EndSockets(s);
  WSACleanup();
  s->nPort = 0;
  s->bRunning = false;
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
  if (!s->bRunning || s->nPort == 0) return KST_E_FAIL;
  *pnPort = s->nPort;
  return KST_OK;
}
