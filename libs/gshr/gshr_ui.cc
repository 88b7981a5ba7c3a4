// UI side of the channel: one process-wide connection that subscribes to UI messages, and a
// short connection per message sent to the service.
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "libs/gshr/gshr_wire.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint_channel.h"

namespace {

struct UiMessage {
  uint32_t nNumber = 0;
  std::wstring text;
};

// The mutex is held for the whole of each public UI call, including a blocking wait, so a
// disconnect from another thread waits until that call ends.
struct UiSide {
  std::mutex mu;
  PChanConn conn;
  bool bConnected = false;
  std::deque<UiMessage> pending;
};

UiSide& Ui() {
  static UiSide u;
  return u;
}

// Per thread, so a failed send on one thread does not change the reason another thread reads.
thread_local GshrFailure t_lastFailure = GSHR_FAIL_NONE;

// Returns false so that callers can record the reason and return in one statement; in the int
// functions it becomes 0.
bool Fail(GshrFailure f) {
  t_lastFailure = f;
  return false;
}

// Sends one frame and reads the service's answer: an acknowledgement, or the refusal that a
// connection past the caps gets at once (and may meet the send already closed).
GshrFailure Exchange(PChanConn& c, uint32_t number, const char* data, uint32_t size) {
  bool bSent = pchan_Send(c, number, data, size, GSHR_ACK_TIMEOUT_MS) == KST_OK;
  uint32_t reply = 0;
  std::string answer;
  // After a failed send there is nothing to wait for, only a refusal that may already have
  // arrived, hence the zero timeout.
  KstStatus r = pchan_Receive(c, bSent ? GSHR_ACK_TIMEOUT_MS : 0, &reply, &answer);
  if (r == KST_E_TIMEOUT) return bSent ? GSHR_FAIL_NO_ANSWER : GSHR_FAIL_NO_SERVICE;
  if (r != KST_OK) return GSHR_FAIL_NO_SERVICE;
  if (reply == GSHR_FRAME_REFUSED) return GSHR_FAIL_TOO_MANY;
  if (reply != GSHR_FRAME_ACK || answer.size() != 1) return GSHR_FAIL_NO_ANSWER;
  // The single data byte tells whether the service queued the message (1) or turned it down (0).
  return answer[0] == '\1' ? GSHR_FAIL_NONE : GSHR_FAIL_NOT_TAKEN;
}

bool EnsureConnected(UiSide& u) {
  if (u.bConnected) return true;
  PChanConn c;
  if (pchan_Connect(GSHR_ENDPOINT_NAME, &c) != KST_OK) return Fail(GSHR_FAIL_NO_SERVICE);
  // The connection stays local until the hello is acknowledged, so a refused attempt leaves the
  // shared state untouched.
  GshrFailure f = Exchange(c, GSHR_FRAME_HELLO_UI, nullptr, 0);
  if (f != GSHR_FAIL_NONE) return Fail(f);
  t_lastFailure = GSHR_FAIL_NONE;
  u.conn = std::move(c);
  u.bConnected = true;
  return true;
}

void Drop(UiSide& u) {
  // The pending messages stay, so what was received before the connection broke can still be read.
  u.conn = PChanConn();
  u.bConnected = false;
}

// Moves frames into the pending queue: every frame already there, and the first one to arrive
// within timeoutMs when none is pending.
void Pump(UiSide& u, uint32_t timeoutMs) {
  // Without a connection this returns without waiting out timeoutMs; the next call tries to
  // connect again.
  if (!EnsureConnected(u)) return;
  for (;;) {
    uint32_t wait = u.pending.empty() ? timeoutMs : 0;
    uint32_t number = 0;
    std::string data;
    KstStatus r = pchan_Receive(u.conn, wait, &number, &data);
    if (r == KST_E_TIMEOUT) return;
    if (r != KST_OK) {
      Drop(u);
      return;
    }
    if (number == GSHR_FRAME_ACK || number == GSHR_FRAME_HELLO_UI || number == GSHR_FRAME_REFUSED)
      continue;
    u.pending.push_back(UiMessage{number, gshr_DecodeUtf16(data)});
    timeoutMs = 0;
  }
}

}  // namespace

GshrFailure gshr_LastFailure() { return t_lastFailure; }

int SendMessageToAgentService(uint32_t number, const char* data, uint32_t size) {
  if (size > GSHR_MAX_DATA || (size && !data)) return Fail(GSHR_FAIL_INVALID);
  // These numbers are control frames on the wire, so they cannot be used as message numbers.
  if (number == GSHR_FRAME_HELLO_UI || number == GSHR_FRAME_ACK || number == GSHR_FRAME_REFUSED)
    return Fail(GSHR_FAIL_INVALID);
  PChanConn c;
  if (pchan_Connect(GSHR_ENDPOINT_NAME, &c) != KST_OK) return Fail(GSHR_FAIL_NO_SERVICE);
  // Success stores GSHR_FAIL_NONE and so clears the reason left by an earlier failure.
  t_lastFailure = Exchange(c, number, data, size);
  return t_lastFailure == GSHR_FAIL_NONE ? 1 : 0;
}

int AgentUIGetMessage(uint32_t* number, wchar_t* buffer, uint32_t* sizeChars, int* morePending) {
  if (!number || !sizeChars || (*sizeChars && !buffer)) return 0;
  UiSide& u = Ui();
  std::lock_guard<std::mutex> g(u.mu);
  Pump(u, 0);
  if (u.pending.empty()) {
    if (morePending) *morePending = 0;
    return 0;
  }
  UiMessage m = std::move(u.pending.front());
  u.pending.pop_front();
  // The message has already left the queue, so whatever does not fit is lost, and with room 0 the
  // whole text is. Seven characters into room 4 give three plus the terminator, and 4 comes back
  // in *sizeChars.
  uint32_t room = *sizeChars;
  if (room) {
    size_t n = std::min<size_t>(m.text.size(), room - 1);
    std::copy_n(m.text.data(), n, buffer);
    buffer[n] = L'\0';
  }
  *number = m.nNumber;
  *sizeChars = uint32_t(std::min<size_t>(m.text.size(), room));
  // Input that arrived after the pump counts as well, so the flag can be set while the queue is
  // empty.
  if (morePending) *morePending = !u.pending.empty() || (u.bConnected && pchan_Readable(u.conn));
  return 1;
}

int AgentUIWaitMessage(uint32_t timeoutMs) {
  UiSide& u = Ui();
  std::lock_guard<std::mutex> g(u.mu);
  Pump(u, timeoutMs);
  return u.pending.empty() ? 0 : 1;
}

int AgentUIIsConnected() {
  UiSide& u = Ui();
  std::lock_guard<std::mutex> g(u.mu);
  return EnsureConnected(u) ? 1 : 0;
}

void AgentUIDisconnect() {
  UiSide& u = Ui();
  std::lock_guard<std::mutex> g(u.mu);
  Drop(u);
  // Drop keeps the queue; clearing it stops old lines from mixing with the backlog replayed on the
  // next connect.
  u.pending.clear();
}
