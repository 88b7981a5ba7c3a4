// Service side of the channel: one accept thread that admits connections within the per-account
// caps, one reader thread per connection, and for a UI connection one writer thread that drains
// the UI's bounded queue. SendMessageToAgentUI only fills queues, so a UI that stops reading
// never holds up the threads that log.
// Lock order: Service::mu, then a client's qMu. A client's sendMu is taken with neither held
// (only its reader and writer send), so a stuck send blocks nobody else.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/gshr/gshr_wire.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint_channel.h"

namespace {

constexpr uint32_t kRefuseSendMs = 20;  // the refusal fits an empty socket buffer

struct Message {
  uint32_t nNumber = 0;
  std::string data;
  uint32_t nSenderUid = 0xFFFFFFFFu;  // for messages to the service: who sent it
};

struct Client {
  PChanConn conn;
  PChanPeer peer;
  bool bPrivileged = false;
  std::mutex sendMu;                 // one frame at a time on conn
  std::atomic<bool> bUi{false};      // set under Service::mu, with the backlog queued
  std::atomic<bool> bDead{false};    // ends its reader and writer
  std::atomic<bool> bFinished{false};
  std::atomic<bool> bHandling{false};  // a received frame is being queued and answered
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<Message> out;           // guarded by qMu: frames for the writer
  bool bSending = false;             // guarded by qMu: the writer holds a frame it has not sent
  size_t nOutBytes = 0;              // guarded by qMu
  std::thread writer;                // started and joined by the reader thread
};

struct Reader {
  std::shared_ptr<Client> client;
  std::thread thread;
};

struct Service {
  std::mutex mu;
  bool bOpen = false;
  std::atomic<bool> bStop{false};
  PChanListener listener;
  std::thread acceptThread;
  std::vector<Reader> readers;       // guarded by mu; threads joined outside it
  std::deque<Message> queue;
  std::deque<std::string> backlog;   // UTF-16LE lines
  uint32_t nOwnUid = 0;
  std::atomic<uint64_t> nRefused{0};
  std::atomic<uint64_t> nDropped{0};
  std::atomic<void (*)()> pfnNotify{nullptr};  // told after a message was queued
  std::atomic<void (*)(const GshrRefusal&)> pfnRefusal{nullptr};
  std::atomic<uint64_t> nRefusedMessages{0};
  std::mutex refusalMu;              // guards the two below; taken alone
  std::chrono::steady_clock::time_point tLastRefusalReport{};
  uint64_t nRefusalsSkipped = 0;
};

Service& Svc() {
  static Service s;
  return s;
}

void MarkDead(Client& c) {
  c.bDead = true;
  pchan_Shutdown(c.conn);  // wakes a writer stuck on a peer that does not read
  std::lock_guard<std::mutex> g(c.qMu);
  c.qCv.notify_all();
}

bool SendNow(Client& c, uint32_t number, const std::string& data, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> g(c.sendMu);
  if (c.bDead) return false;
  return pchan_Send(c.conn, number, data.data(), uint32_t(data.size()), timeoutMs) == KST_OK;
}

// Queues a frame for a UI's writer; when the queue is full the oldest log line goes (or the
// oldest frame, when no line is queued).
void Enqueue(Service& s, Client& c, uint32_t number, const std::string& data) {
  std::lock_guard<std::mutex> g(c.qMu);
  if (c.bDead) return;
  while (!c.out.empty() && (c.out.size() >= GSHR_UI_QUEUE_FRAMES ||
                            c.nOutBytes + data.size() > GSHR_UI_QUEUE_BYTES)) {
    auto victim = std::find_if(c.out.begin(), c.out.end(),
                               [](const Message& m) { return m.nNumber == 0; });
    if (victim == c.out.end()) victim = c.out.begin();
    c.nOutBytes -= victim->data.size();
    c.out.erase(victim);
    ++s.nDropped;
  }
  c.nOutBytes += data.size();
  c.out.push_back(Message{number, data});
  c.qCv.notify_one();
}

void WriteLoop(Service& s, std::shared_ptr<Client> c) {
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> g(c->qMu);
      c->qCv.wait(g, [&] { return c->bDead || s.bStop || !c->out.empty(); });
      // On stop the queue is still drained: the agent's last lines ("stopped") must reach a
      // UI that follows the log; gshr_ServiceClose bounds how long that may take.
      if (c->bDead || c->out.empty()) return;
      m = std::move(c->out.front());
      c->out.pop_front();
      c->nOutBytes -= m.data.size();
      c->bSending = true;
    }
    bool bSent = SendNow(*c, m.nNumber, m.data, GSHR_SEND_TIMEOUT_MS);
    {
      std::lock_guard<std::mutex> g(c->qMu);
      c->bSending = false;
    }
    if (!bSent) {
      MarkDead(*c);
      return;
    }
  }
}

// The UI's hello: an answer, then the backlog, queued under mu so that no line is lost or
// doubled between the replay and the lines that follow.
void BecomeUi(Service& s, const std::shared_ptr<Client>& c) {
  if (c->bUi) return;
  {
    std::lock_guard<std::mutex> g(s.mu);
    Enqueue(s, *c, GSHR_FRAME_ACK, std::string(1, '\1'));
    for (const auto& line : s.backlog) Enqueue(s, *c, 0, line);
    c->bUi = true;
  }
  try {
    c->writer = std::thread(WriteLoop, std::ref(s), c);
  } catch (...) {
    MarkDead(*c);
  }
}

// Counts a refused message and tells the service about it, at most once per report period.
void ReportRefusal(Service& s, const Client& c, uint32_t number) {
  ++s.nRefusedMessages;
  auto fn = s.pfnRefusal.load();
  if (!fn) return;
  GshrRefusal r;
  r.nNumber = number;
  r.nUid = c.peer.nUid;
  r.nPid = c.peer.nPid;
  {
    std::lock_guard<std::mutex> g(s.refusalMu);
    auto now = std::chrono::steady_clock::now();
    if (s.tLastRefusalReport != std::chrono::steady_clock::time_point{} &&
        now - s.tLastRefusalReport < std::chrono::milliseconds(GSHR_REFUSAL_REPORT_MS)) {
      ++s.nRefusalsSkipped;
      return;
    }
    s.tLastRefusalReport = now;
    r.nSkipped = s.nRefusalsSkipped;
    s.nRefusalsSkipped = 0;
  }
  fn(r);
}

void HandleFrame(Service& s, const std::shared_ptr<Client>& c, uint32_t number,
                 std::string&& data) {
  if (number == GSHR_FRAME_HELLO_UI) return BecomeUi(s, c);
  if (number == GSHR_FRAME_ACK || number == GSHR_FRAME_REFUSED) return;
  bool bQueued = false;
  if (!gshr_PeerMayTake(number, c->peer.nUid, s.nOwnUid)) {
    ReportRefusal(s, *c, number);
  } else {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.queue.size() < GSHR_MAX_QUEUED) {
      s.queue.push_back(Message{number, std::move(data), c->peer.nUid});
      bQueued = true;
    }
  }
  // Answered before the service is told: a message that ends the service (a stop) must not
  // close the channel before its sender has the answer (gshr_ServiceClose waits for it too).
  const bool bAnswered = SendNow(*c, GSHR_FRAME_ACK, std::string(1, bQueued ? '\1' : '\0'), GSHR_ACK_TIMEOUT_MS);
  if (bQueued) {
    if (auto fn = s.pfnNotify.load()) fn();
  }
  if (!bAnswered) MarkDead(*c);
}

// Blocks until a frame, the peer's close or MarkDead (which shuts the connection down); a
// connection that is not a UI gets GSHR_IDLE_TIMEOUT_MS between frames.
void ReadLoop(Service& s, std::shared_ptr<Client> c) {
  using Clock = std::chrono::steady_clock;
  auto lastFrame = Clock::now();
  while (!s.bStop && !c->bDead) {
    uint32_t timeoutMs = PCHAN_INFINITE;
    if (!c->bUi) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastFrame);
      if (idle.count() >= GSHR_IDLE_TIMEOUT_MS) break;
      timeoutMs = uint32_t(GSHR_IDLE_TIMEOUT_MS - idle.count());
    }
    uint32_t number = 0;
    std::string data;
    KstStatus r = pchan_Receive(c->conn, timeoutMs, &number, &data);
    if (r == KST_E_TIMEOUT) continue;
    if (r != KST_OK) break;
    lastFrame = Clock::now();
    c->bHandling = true;
    HandleFrame(s, c, number, std::move(data));
    c->bHandling = false;
  }
  MarkDead(*c);
  if (c->writer.joinable()) c->writer.join();
  c->bFinished = true;
  pchan_WakeAccept(s.listener);  // the accept loop joins this thread
}

void ReapFinished(Service& s) {
  std::vector<Reader> done;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = std::partition(s.readers.begin(), s.readers.end(),
                             [](const Reader& r) { return !r.client->bFinished; });
    std::move(it, s.readers.end(), std::back_inserter(done));
    s.readers.erase(it, s.readers.end());
  }
  for (auto& r : done) r.thread.join();
}

GshrConnCounts CountLocked(const Service& s, uint32_t peerUid) {
  GshrConnCounts n;
  for (const auto& r : s.readers) {
    if (r.client->bPrivileged) ++n.nPrivileged;
    else ++n.nOthers;
    if (r.client->peer.nUid == peerUid) ++n.nSameUid;
  }
  return n;
}

void AcceptLoop(Service& s) {
  while (!s.bStop) {
    PChanConn conn;
    PChanPeer peer;
    KstStatus r = pchan_Accept(s.listener, PCHAN_INFINITE, &conn, &peer);
    ReapFinished(s);
    if (r != KST_OK) continue;
    std::unique_lock<std::mutex> g(s.mu);
    if (!gshr_MayConnect(CountLocked(s, peer.nUid), peer.nUid, s.nOwnUid)) {
      g.unlock();
      ++s.nRefused;
      const char reason = char(GSHR_REFUSED_TOO_MANY);
      kst_ignore(pchan_Send(conn, GSHR_FRAME_REFUSED, &reason, 1, kRefuseSendMs), "the refused client may be gone already");
      continue;  // conn closes
    }
    auto c = std::make_shared<Client>();
    c->conn = std::move(conn);
    c->peer = peer;
    c->bPrivileged = gshr_IsPrivilegedPeer(peer.nUid, s.nOwnUid);
    try {
      s.readers.push_back(Reader{c, std::thread(ReadLoop, std::ref(s), c)});
    } catch (...) {
    }
  }
}

}  // namespace

KstStatus gshr_ServiceOpen() {
  Service& s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.bOpen) return KST_OK;
  PChanListener l;
  KstStatus r = pchan_Listen(GSHR_ENDPOINT_NAME, &l);
  if (r != KST_OK) return r;
  s.listener = std::move(l);
  s.nOwnUid = pchan_CurrentUid();
  s.bStop = false;
  s.nRefused = 0;
  s.nDropped = 0;
  s.nRefusedMessages = 0;
  {
    std::lock_guard<std::mutex> r(s.refusalMu);
    s.tLastRefusalReport = {};
    s.nRefusalsSkipped = 0;
  }
  try {
    s.acceptThread = std::thread(AcceptLoop, std::ref(s));
  } catch (...) {
    s.listener = PChanListener();
    return KST_E_FAIL;
  }
  s.bOpen = true;
  return KST_OK;
}

void gshr_ServiceClose() {
  Service& s = Svc();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.bOpen) return;
    s.bStop = true;
  }
  pchan_WakeAccept(s.listener);
  s.acceptThread.join();
  std::vector<Reader> readers;
  {
    std::lock_guard<std::mutex> g(s.mu);
    readers.swap(s.readers);
  }
  // The UIs get up to a second to take what is queued (the agent's last lines, "stopped"),
  // and a message being taken its answer (the stop that closes the channel among them).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (auto& r : readers) {
    Client& c = *r.client;
    while (c.bHandling && !c.bDead && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> q(c.qMu);
    while (c.bUi && !c.bDead && (!c.out.empty() || c.bSending) &&
           std::chrono::steady_clock::now() < deadline) {
      q.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      q.lock();
    }
  }
  for (auto& r : readers) MarkDead(*r.client);
  for (auto& r : readers) r.thread.join();
  std::lock_guard<std::mutex> g(s.mu);
  s.listener = PChanListener();
  s.queue.clear();
  s.backlog.clear();
  s.bOpen = false;
}

void gshr_ServiceSetMessageNotify(void (*fn)()) { Svc().pfnNotify = fn; }

void gshr_ServiceSetRefusalNotify(void (*fn)(const GshrRefusal& refusal)) {
  Svc().pfnRefusal = fn;
}

GshrServiceStats gshr_ServiceGetStats() {
  Service& s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  GshrServiceStats st;
  if (!s.bOpen) return st;
  st.nRefusedConnections = s.nRefused;
  st.nDroppedLines = s.nDropped;
  st.nRefusedMessages = s.nRefusedMessages;
  return st;
}

int AgentServiceGetMessage(uint32_t* number, void* data, uint32_t* size, int* morePending) {
  return AgentServiceGetMessageFrom(number, data, size, morePending, nullptr);
}

int AgentServiceGetMessageFrom(uint32_t* number, void* data, uint32_t* size, int* morePending,
                               uint32_t* senderUid) {
  if (!number || !size || (*size && !data)) return 0;
  Service& s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.queue.empty()) {
    if (morePending) *morePending = 0;
    return 0;
  }
  Message m = std::move(s.queue.front());
  s.queue.pop_front();
  uint32_t n = std::min<uint32_t>(*size, uint32_t(m.data.size()));
  if (n) memcpy(data, m.data.data(), n);
  *number = m.nNumber;
  *size = n;
  if (senderUid) *senderUid = m.nSenderUid;
  if (morePending) *morePending = s.queue.empty() ? 0 : 1;
  return 1;
}

uint32_t gshr_ServiceCountUis() {
  Service& s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  uint32_t n = 0;
  for (const auto& r : s.readers)
    if (r.client->bUi && !r.client->bDead) ++n;
  return n;
}

int SendMessageToAgentUI(uint32_t number, const wchar_t* text, uint32_t nChars) {
  Service& s = Svc();
  std::string bytes = gshr_EncodeUtf16(text, nChars, GSHR_MAX_DATA);
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.bOpen) return 0;
  if (number == 0) {
    s.backlog.push_back(bytes);
    if (s.backlog.size() > GSHR_BACKLOG_LINES) s.backlog.pop_front();
  }
  for (auto& r : s.readers) {
    if (r.client->bUi && !r.client->bDead) Enqueue(s, *r.client, number, bytes);
  }
  return 1;
}
