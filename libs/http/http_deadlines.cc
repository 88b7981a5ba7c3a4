/*
 * Keeps one entry per connection in a map and lets a single thread shut down the sockets whose
 * time has run out. Callers change entries under the mutex, and the thread sleeps until the
 * earliest deadline it found on its last pass. Cutting off a socket leaves its entry in the map,
 * so the owner must still forget the connection. Stopping joins the thread and then frees the
 * object, so no other call may overlap or follow it.
 */
#include "libs/http/http_deadlines.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/netaddr.h"

namespace {

struct Entry {
  int fd = -1;
  std::string sPeer;
  HttpClock::time_point when = HttpClock::time_point::max();
  HttpClock::time_point set{};
  const char* what = "";
};

}  // namespace

struct HttpDeadlines {
  std::function<void(const std::string&)> log;
  std::mutex mu;  // guards everything below; held while a socket is shut down, so a
                  // forgotten (and then closed) descriptor is never touched
  std::condition_variable cv;
  std::map<const void*, Entry> conns;
  HttpClock::time_point planned = HttpClock::time_point::max();  // when the thread wakes next
  bool bStop = false;
  std::thread thread;
};

namespace {

void Run(HttpDeadlines* d) {
  std::unique_lock<std::mutex> lock(d->mu);
  while (!d->bStop) {
    auto now = HttpClock::now();
    auto next = HttpClock::time_point::max();
    for (auto& [conn, e] : d->conns) {
      if (e.when <= now) {
        // The time allowed, not the time elapsed: set at 100 s for 110 s logs 10. The log function
        // runs with mu held, so it must not call back into these functions.
        auto secs = std::chrono::round<std::chrono::seconds>(e.when - e.set).count();
        kst_ignore(netaddr_ShutdownSocket(e.fd), "a socket the client ended needs no shut-down");  // the library sees the end and closes it
        d->log("closed a connection from " + e.sPeer + ": " + e.what + " not complete within " +
               std::to_string(secs) + " s");
        // Without this the next pass would find the entry due again and spin on it.
        e.when = HttpClock::time_point::max();
      } else if (e.when < next) {
        next = e.when;
      }
    }
    d->planned = next;
    if (next == HttpClock::time_point::max()) d->cv.wait(lock);
    else d->cv.wait_until(lock, next);
  }
}

}  // namespace

HttpDeadlines* httpdl_Start(std::function<void(const std::string&)> log) {
  auto* d = new HttpDeadlines;
  d->log = std::move(log);
  d->thread = std::thread(Run, d);
  return d;
}

void httpdl_Stop(HttpDeadlines* d) {
  if (!d) return;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    // Set under the lock, so the thread cannot miss the wake-up between testing bStop and starting
    // to wait.
    d->bStop = true;
  }
  d->cv.notify_all();
  d->thread.join();
  delete d;
}

void httpdl_Set(HttpDeadlines* d, const void* conn, int fd, const std::string& peer, HttpClock::time_point when,
                     const char* what) {
  std::lock_guard<std::mutex> lock(d->mu);
  auto it = d->conns.find(conn);
  if (it == d->conns.end() && fd < 0) return;  // forgotten already
  Entry& e = d->conns[conn];
  if (fd >= 0) e.fd = fd;
  if (!peer.empty()) e.sPeer = peer;
  e.when = when;
  e.set = HttpClock::now();
  e.what = what;
  // Only an earlier deadline needs a wake-up. If one moves from 10 s to 15 s, the thread wakes at
  // 10, finds nothing due and plans for 15.
  if (when < d->planned) {
    d->planned = when;
    d->cv.notify_all();
  }
}

void httpdl_Clear(HttpDeadlines* d, const void* conn) {
  std::lock_guard<std::mutex> lock(d->mu);
  auto it = d->conns.find(conn);
  if (it != d->conns.end()) it->second.when = HttpClock::time_point::max();
}

void httpdl_Forget(HttpDeadlines* d, const void* conn) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->conns.erase(conn);
}
