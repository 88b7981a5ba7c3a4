// Socket addresses for code that binds through a third-party server library (the HTTP
// listener): the system's address record lives in an opaque buffer, so callers outside
// platform/ need no operating-system header. Any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/status.h"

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

// Ends both directions of the connected socket `fd` that a server library owns, so that the
// library sees the connection end and closes it itself (the descriptor stays open until then).
// For cutting off a peer that overran a time limit. KST_E_FAIL when the call failed.
KstStatus netaddr_ShutdownSocket(int fd);
