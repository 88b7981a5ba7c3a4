// Service side of the channel: one accept thread, one reader thread per connection (at most
// kMaxClients), the queue of messages for the service and the backlog of log lines.
// Lock order: Service::mu, then a client's sendMu.
#include <algorithm>
#include <atomic>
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

constexpr size_t kMaxClients = 32;
constexpr uint32_t kPollMs = 200;

struct Client {
  PChanConn conn;
  PChanPeer peer;
  std::mutex sendMu;
  bool bUi = false;                  // guarded by Service::mu
  std::atomic<bool> bDead{false};    // set to end its reader
  std::atomic<bool> bFinished{false};
};

struct Reader {
  std::shared_ptr<Client> client;
  std::thread thread;
};

struct Message {
  uint32_t nNumber = 0;
  std::string data;
};

struct Service {
  std::mutex mu;
  bool bOpen = false;
  std::atomic<bool> bStop{false};
  PChanListener listener;
  std::thread acceptThread;
  std::vector<Reader> readers;       // touched by the accept thread and by close (after join)
  std::deque<Message> queue;
  std::deque<std::string> backlog;   // UTF-16LE lines
  uint32_t nOwnUid = 0;
};

Service& Svc() {
  static Service s;
  return s;
}

bool SendLocked(Client& c, uint32_t number, const std::string& data) {
  std::lock_guard<std::mutex> g(c.sendMu);
  if (c.bDead) return false;
  if (pchan_Send(c.conn, number, data.data(), uint32_t(data.size()), GSHR_SEND_TIMEOUT_MS) != KST_OK) {
    c.bDead = true;
    return false;
  }
  return true;
}

void HandleFrame(Service& s, Client& c, uint32_t number, std::string&& data) {
  if (number == GSHR_FRAME_HELLO_UI) {
    std::lock_guard<std::mutex> g(s.mu);
    for (const auto& line : s.backlog) {
      if (!SendLocked(c, 0, line)) return;
    }
    c.bUi = true;
    return;
  }
  if (number == GSHR_FRAME_ACK) return;
  bool bQueued = false;
  bool bAllowed = gshr_PeerMayTake(number, c.peer.nUid, s.nOwnUid);
  if (bAllowed) {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.queue.size() < GSHR_MAX_QUEUED) {
      s.queue.push_back(Message{number, std::move(data)});
      bQueued = true;
    }
  }
  SendLocked(c, GSHR_FRAME_ACK, std::string(1, bQueued ? '\1' : '\0'));
}

void ReadLoop(Service& s, std::shared_ptr<Client> c) {
  while (!s.bStop && !c->bDead) {
    uint32_t number = 0;
    std::string data;
    KstStatus r = pchan_Receive(c->conn, kPollMs, &number, &data);
    if (r == KST_E_TIMEOUT) continue;
    if (r != KST_OK) break;
    HandleFrame(s, *c, number, std::move(data));
  }
  c->bDead = true;
  c->bFinished = true;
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

void AcceptLoop(Service& s) {
  while (!s.bStop) {
    PChanConn conn;
    PChanPeer peer;
    KstStatus r = pchan_Accept(s.listener, kPollMs, &conn, &peer);
    ReapFinished(s);
    if (r != KST_OK) continue;
    std::lock_guard<std::mutex> g(s.mu);
    if (s.readers.size() >= kMaxClients) continue;  // conn closes: too many at once
    auto c = std::make_shared<Client>();
    c->conn = std::move(conn);
    c->peer = peer;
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
  s.acceptThread.join();
  std::vector<Reader> readers;
  {
    std::lock_guard<std::mutex> g(s.mu);
    readers.swap(s.readers);
  }
  for (auto& r : readers) r.thread.join();
  std::lock_guard<std::mutex> g(s.mu);
  s.listener = PChanListener();
  s.queue.clear();
  s.backlog.clear();
  s.bOpen = false;
}

int AgentServiceGetMessage(uint32_t* number, void* data, uint32_t* size, int* morePending) {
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
  if (morePending) *morePending = s.queue.empty() ? 0 : 1;
  return 1;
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
    if (r.client->bUi && !r.client->bDead) SendLocked(*r.client, number, bytes);
  }
  return 1;
}
