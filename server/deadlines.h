// Time limits on what a client sends: a slow client (one byte every few seconds keeps any
// idle time-out from firing) must not hold a connection for ever. Each connection has at most
// one deadline at a time: its request's headers (from its start, or from the end of its
// previous request plus the idle time a kept connection may wait), then its body; none while
// the answer goes out. At a deadline the connection's socket is shut down, so the HTTP
// library ends it. One thread waits for the earliest deadline (and only then wakes); every
// call may come from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <string>

struct SrvDeadlines;
using SrvClock = std::chrono::steady_clock;

// `log` gets one line per connection cut off.
SrvDeadlines* srv_StartDeadlines(std::function<void(const std::string&)> log);
void srv_StopDeadlines(SrvDeadlines* d);  // null is allowed

// Sets (or moves) the deadline of connection `conn` (socket fd, for the log `peer` and `what`
// it waits for: "request headers", "request body"). fd -1 and peer "" keep what was set; with
// fd -1 an unknown connection is left unknown.
void srv_SetDeadline(SrvDeadlines* d, const void* conn, int fd, const std::string& peer, SrvClock::time_point when,
                     const char* what);
// No deadline for now (the answer is on its way); the connection stays known.
void srv_ClearDeadline(SrvDeadlines* d, const void* conn);
// The connection ended: forget it (must come before its socket is closed).
void srv_ForgetConnection(SrvDeadlines* d, const void* conn);
