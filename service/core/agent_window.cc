// The window's queue is guarded by one mutex; the loop waits on an auto-reset event set by each
// post and on the endpoint's close event, so an outside close request needs no extra thread.
#include "service/core/agent_window.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/endpoint.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

struct Pending {
  uint32_t nMsg = 0;
  uint32_t wParam = 0;
  // For a sent message: set when handled, with its result.
  std::shared_ptr<struct Reply> reply;
};

// Owned jointly by the waiting sender and the queue entry, so it lives until both have let go.
// Complete writes it under the window's mutex.
struct Reply {
  bool bDone = false;
  intptr_t result = 0;
};

struct Window {
  std::mutex mu;
  std::condition_variable cvReply;
  std::deque<Pending> queue;
  EndpointHandle endpoint;
  SyncHandle posted;          // auto-reset: something was queued
  uint32_t nThreadId = 0;
  AgentWndProc pfnProc = nullptr;  // set by agentwnd_Create, called on the window thread only
  bool bExists = false;
  bool bLoopEnded = false;
};

Window& Wnd() {
  static Window w;
  return w;
}

// A posted message carries no reply and needs nothing here. Senders share one condition variable,
// so all are woken and each checks its own bDone.
void Complete(const Pending& p, intptr_t result) {
  if (!p.reply) return;
  Window& w = Wnd();
  std::lock_guard<std::mutex> g(w.mu);
  p.reply->bDone = true;
  p.reply->result = result;
  w.cvReply.notify_all();
}

}  // namespace

// The endpoint and the event are made in locals first, so a failure leaves the stored window as it
// was. Clearing the queue drops whatever was posted before, a WM_QUIT included.
KstStatus agentwnd_Create(AgentWndProc proc) {
  if (!proc) return KST_E_INVALID_ARG;
  Window& w = Wnd();
  EndpointHandle ep;
  KstStatus r = ep_Create(AGENT_WINDOW_CLASS, &ep);
  if (r != KST_OK) return r;
  SyncHandle posted;
  r = sync_CreateEvent(false, false, &posted);
  if (r != KST_OK) return r;
  std::lock_guard<std::mutex> g(w.mu);
  w.endpoint = std::move(ep);
  w.posted = std::move(posted);
  w.queue.clear();
  w.nThreadId = pthr_CurrentId();
  w.pfnProc = proc;
  w.bExists = true;
  w.bLoopEnded = false;
  return KST_OK;
}

bool agentwnd_Exists() {
  Window& w = Wnd();
  std::lock_guard<std::mutex> g(w.mu);
  return w.bExists;
}

void agentwnd_Destroy() {
  Window& w = Wnd();
  {
    std::lock_guard<std::mutex> g(w.mu);
    if (!w.bExists) return;
  }
  // Called without the mutex, which is not recursive: the procedure may post or send, and both
  // take it. bExists is still true here, so such a post is queued.
  Wnd().pfnProc(WM_DESTROY, 0);
  EndpointHandle ep;
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.bExists = false;
    // Moved to a local so that the endpoint is closed after the mutex is released.
    ep = std::move(w.endpoint);
  }
}

void agentwnd_Post(uint32_t msg, uint32_t wParam) {
  Window& w = Wnd();
  std::lock_guard<std::mutex> g(w.mu);
  if (!w.bExists && msg != WM_QUIT) return;
  w.queue.push_back(Pending{msg, wParam, nullptr});
  if (w.posted) kst_ignore(sync_SetEvent(w.posted.get()), "an in-process event cannot fail to be set");
}

intptr_t agentwnd_Send(uint32_t msg, uint32_t wParam) {
  Window& w = Wnd();
  auto reply = std::make_shared<Reply>();
  {
    std::unique_lock<std::mutex> g(w.mu);
    if (!w.bExists) return 0;
    // Waiting here would block the very thread that has to handle the message. The direct call
    // also overtakes whatever is still queued.
    if (w.nThreadId == pthr_CurrentId()) {
      g.unlock();
      return w.pfnProc(msg, wParam);
    }
    w.queue.push_back(Pending{msg, wParam, reply});
    kst_ignore(sync_SetEvent(w.posted.get()), "an in-process event cannot fail to be set");
    // Until handled, or the loop ended without handling it.
    w.cvReply.wait(g, [&] { return reply->bDone || w.bLoopEnded; });
  }
  // Still 0 when the loop ended before the message was handled.
  return reply->result;
}

int agentwnd_RunLoop() {
  Window& w = Wnd();
  bool bCloseSeen = false;
  for (;;) {
    Pending p;
    bool bHave = false;
    {
      std::lock_guard<std::mutex> g(w.mu);
      if (!w.queue.empty()) {
        p = std::move(w.queue.front());
        w.queue.pop_front();
        bHave = true;
      }
    }
    if (bHave) {
      if (p.nMsg == WM_QUIT) {
        Complete(p, 0);
        break;
      }
      // A message left over from before agentwnd_Destroy no longer reaches the procedure, but it
      // is completed with 0 so that its sender wakes.
      bool bExists = agentwnd_Exists();
      intptr_t result = bExists ? w.pfnProc(p.nMsg, p.wParam) : 0;
      Complete(p, result);
      // The queue is emptied before the next wait because the auto-reset event does not count:
      // three posts in a row may leave one signal for three entries.
      continue;
    }
    SyncObject* objs[2] = {w.posted.get(), nullptr};
    size_t n = 1;
    {
      std::lock_guard<std::mutex> g(w.mu);
      // Once seen, the close event is left out of the wait, so one that stays set cannot wake the
      // loop again and again.
      if (w.endpoint && !bCloseSeen) objs[n++] = ep_CloseEvent(w.endpoint.get());
    }
    uint32_t r = sync_WaitAny(std::span<SyncObject* const>(objs, n), SYNC_INFINITE);
    if (r == SYNC_WAIT_OBJECT_0 + 1) {
      bCloseSeen = true;  // one outside close request is one WM_CLOSE
      agentwnd_Post(WM_CLOSE, 0);
    } else if (r == SYNC_WAIT_FAILED) {
      break;
    }
  }
  std::lock_guard<std::mutex> g(w.mu);
  // Releases senders whose messages are dropped with the queue on the next line.
  w.bLoopEnded = true;
  w.queue.clear();
  w.cvReply.notify_all();
  return 0;
}
