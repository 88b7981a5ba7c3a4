// Windows backend of platform/netaddr.h: Winsock's start-up and address records.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/netaddr.h"

// Builds IPv4 address records, tests for loopback addresses and opens the sockets that answer
// questions about local addresses and ports. The two functions that create sockets go through
// netaddr_Startup first, since Winsock refuses such calls before WSAStartup has succeeded.
// netaddr_ListenSilently takes its bind address from netaddr_MakeIPv4, so text that is not a full
// IPv4 address is refused before a socket exists. Ports are in host order at the interface and in
// network order inside the records. Results go to the caller's variables on success, and a
// KstStatus tells the outcome.
static_assert(sizeof(sockaddr_in) <= sizeof(SockAddrBuf::bytes));
// netaddr_MakeIPv4 copies its record into bytes with no size check of its own, so a buffer too
// small has to stop the build here.
static_assert(sizeof(sockaddr_in6) <= sizeof(SockAddrBuf::bytes));

// The function-local static runs WSAStartup once, even when several threads arrive together, and
// keeps its result. A failure is therefore kept too: later calls report it again without a new
// attempt.
KstStatus netaddr_Startup() {
  // Never cleaned up: sockets may be in use until the process ends, and the system frees
  // Winsock's state then.
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result == 0 ? KST_OK : KST_E_FAIL;
}

// The record is cleared before ip is looked at, so a failed call leaves an empty record and not
// the caller's earlier one. Port 8080 (0x1F90) is stored as the bytes 1F 90.
KstStatus netaddr_MakeIPv4(const char* ip, uint16_t port, SockAddrBuf* out) {
  if (out == nullptr) return KST_E_INVALID_ARG;
  *out = SockAddrBuf{};
  if (ip == nullptr) return KST_E_INVALID_ARG;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton accepts only the full dotted-quad form, never "127.1" or host names.
  if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return KST_E_INVALID_ARG;
  std::memcpy(out->bytes, &sa, sizeof sa);
  out->nLength = sizeof sa;
  return KST_OK;
}

// Stops both directions but does not release the socket; its owner still has to close the handle.
KstStatus netaddr_ShutdownSocket(PHandle::Native socket) {
  return ::shutdown(static_cast<SOCKET>(socket), SD_BOTH) == 0 ? KST_OK : KST_E_FAIL;
}

// Takes no length: p must point to a record as long as its address family calls for.
bool netaddr_IsLoopback(const void* p) {
  if (p == nullptr) return false;
  const sockaddr* sa = static_cast<const sockaddr*>(p);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kLoop, 16) == 0) return true;
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

// Asks the system which local IPv4 address it would use to reach the host: a datagram socket is
// connected and its own address read back. *ip is written only on success.
KstStatus netaddr_SourceAddressToward(const std::string& host, uint16_t port, std::string* ip) {
  if (ip == nullptr) return KST_E_INVALID_ARG;
  if (kst_failed(netaddr_Startup())) return KST_E_FAIL;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The resolver takes the port as text and puts it into the address, so connect can use the first
  // result as it is.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr)
    return KST_E_NOT_FOUND;
  PHandle owner(static_cast<PHandle::Native>(::socket(AF_INET, SOCK_DGRAM, 0)));
  const SOCKET s = static_cast<SOCKET>(owner.get());
  KstStatus st = KST_E_FAIL;
  sockaddr_in local{};
  int n = sizeof local;
  // A datagram socket's connect only picks the route; no packet leaves.
  if (s != INVALID_SOCKET && ::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      *ip = text;
      st = KST_OK;
    }
  }
  ::freeaddrinfo(res);
  return st;
}

// *port is both input and output: with 0 the system picks a free port, and the caller gets the
// number back. Nothing here accepts; the system completes connections into the backlog by itself.
KstStatus netaddr_ListenSilently(const char* ip, uint16_t* port, PHandle* out) {
  if (port == nullptr || out == nullptr) return KST_E_INVALID_ARG;
  SockAddrBuf a;
  if (kst_failed(netaddr_MakeIPv4(ip, *port, &a))) return KST_E_INVALID_ARG;
  if (kst_failed(netaddr_Startup())) return KST_E_FAIL;
  PHandle owner(static_cast<PHandle::Native>(::socket(AF_INET, SOCK_STREAM, 0)));
  const SOCKET s = static_cast<SOCKET>(owner.get());
  if (s == INVALID_SOCKET) return KST_E_FAIL;
  sockaddr_in bound{};
  int n = sizeof bound;
  // The order matters: listen needs the bound address, and getsockname can tell the chosen port
  // only after bind. On failure neither *port nor *out has been changed.
  if (::bind(s, reinterpret_cast<const sockaddr*>(a.bytes), static_cast<int>(a.nLength)) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &n) != 0)
    return KST_E_FAIL;
  *port = ntohs(bound.sin_port);
  *out = std::move(owner);
  return KST_OK;
}
