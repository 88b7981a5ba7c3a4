// Time limits on what a client sends, for the agent's wake-up listener and the reference
// server: a slow client (one byte every few seconds keeps any idle time-out from firing) must
// not hold a connection for ever. Each connection has at most
// one deadline at a time: its request's headers (from its start, or from the end of its
// previous request plus the idle time a kept connection may wait), then its body; none while
// the answer goes out. At a deadline the connection's socket is shut down, so the HTTP
// library ends it. One thread waits for the earliest deadline (and only then wakes); every
// call may come from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <string>

struct HttpDeadlines;
using HttpClock = std::chrono::steady_clock;

// `log` gets one line per connection cut off.
HttpDeadlines* httpdl_Start(std::function<void(const std::string&)> log);
void httpdl_Stop(HttpDeadlines* d);  // null is allowed

// Sets (or moves) the deadline of connection `conn` (socket fd, for the log `peer` and `what`
// it waits for: "request headers", "request body"). fd -1 and peer "" keep what was set; with
// fd -1 an unknown connection is left unknown.
void httpdl_Set(HttpDeadlines* d, const void* conn, int fd, const std::string& peer, HttpClock::time_point when,
                     const char* what);
// No deadline for now (the answer is on its way); the connection stays known.
void httpdl_Clear(HttpDeadlines* d, const void* conn);
// The connection ended: forget it (must come before its socket is closed).
void httpdl_Forget(HttpDeadlines* d, const void* conn);
