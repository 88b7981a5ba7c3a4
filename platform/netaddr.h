// Socket addresses for code that binds through a third-party server library (the HTTP
// listener): the system's address record lives in an opaque buffer, so callers outside
// platform/ need no operating-system header. Any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/handle.h"

// Makes the system's socket layer ready for this process: Winsock on Windows (started once,
// kept for the process's life), nothing on POSIX. The calls here and in net.h do it
// themselves; code that makes sockets through a library of its own calls it first.
KstStatus netaddr_Startup();

// Room for any address record of the platform (IPv4 or IPv6). `nLength` counts the bytes used.
struct SockAddrBuf {
  alignas(8) unsigned char bytes[128] = {};
  uint32_t nLength = 0;
};

// Fills `out` with the IPv4 address `ip` (dotted-quad text only, "127.0.0.1") and `port`
// (host order; 0 asks for any free port when bound). KST_E_INVALID_ARG when `ip` is not such
// an address; `out` is then zeroed.
KstStatus netaddr_MakeIPv4(const char* ip, uint16_t port, SockAddrBuf* out);

// The record as the system's bind call takes it (a `const struct sockaddr*`).
inline const void* netaddr_Data(const SockAddrBuf& a) { return a.bytes; }

// Ends both directions of a connected socket that a server library owns (its native handle,
// not owned here), so that the library sees the connection end and closes it itself (the
// socket stays open until then). For cutting off a peer that overran a time limit.
// KST_E_FAIL when the call failed.
KstStatus netaddr_ShutdownSocket(PHandle::Native socket);

// Whether the peer address record `sa` (a `const struct sockaddr*` as a server library reports
// it) is a loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped 127 address. False for null.
bool netaddr_IsLoopback(const void* sa);

// The local IPv4 address (dotted quad) that the system would use to reach `host` (a host name
// or dotted quad) at `port`: the route's source address. Nothing is sent. KST_E_NOT_FOUND when
// the name does not resolve to IPv4, KST_E_FAIL when there is no route.
KstStatus netaddr_SourceAddressToward(const std::string& host, uint16_t port, std::string* ip);

// A listening TCP socket on `ip` (port 0: any free one, *port gets the one bound) that never
// accepts: the system still completes connections into its backlog, so a peer connects and
// then hears nothing. For tests of time-outs and aborts. *out owns the socket (closing it
// ends the listener).
KstStatus netaddr_ListenSilently(const char* ip, uint16_t* port, PHandle* out);
