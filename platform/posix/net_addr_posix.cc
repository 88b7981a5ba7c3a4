// IPv4 address records for netaddr.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/netaddr.h"

// Socket addresses travel as raw bytes in SockAddrBuf; this makes the build fail if the memcpy in
// netaddr_MakeIPv4 could overrun the array.
static_assert(sizeof(sockaddr_in) <= sizeof(SockAddrBuf::bytes));
static_assert(sizeof(sockaddr_in6) <= sizeof(SockAddrBuf::bytes));

// POSIX sockets need no process-wide initialisation, so there is nothing that can fail.
KstStatus netaddr_Startup() { return KST_OK; }

// Takes the port in host byte order. *out is cleared before ip is examined, so a rejected address
// leaves an empty record rather than an old one.
KstStatus netaddr_MakeIPv4(const char* ip, uint16_t port, SockAddrBuf* out) {
  if (out == nullptr) return KST_E_INVALID_ARG;
  *out = SockAddrBuf{};
  if (ip == nullptr) return KST_E_INVALID_ARG;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton accepts only the full dotted-quad form, never "127.1" or host names.
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return KST_E_INVALID_ARG;
  std::memcpy(out->bytes, &sa, sizeof sa);
  out->nLength = sizeof sa;
  return KST_OK;
}

// Ends both directions but does not close the descriptor, which the caller still has to do.
KstStatus netaddr_ShutdownSocket(PHandle::Native socket) {
  return ::shutdown(static_cast<int>(socket), SHUT_RDWR) == 0 ? KST_OK : KST_E_FAIL;
}

// No length is passed, so p must point to a complete address record of the family it names.
bool netaddr_IsLoopback(const void* p) {
  if (p == nullptr) return false;
  const sockaddr* sa = static_cast<const sockaddr*>(p);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Resolves the host, then asks the kernel which local address it would use to reach it. *ip is
// written only on success.
KstStatus netaddr_SourceAddressToward(const std::string& host, uint16_t port, std::string* ip) {
  if (ip == nullptr) return KST_E_INVALID_ARG;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr)
    return KST_E_NOT_FOUND;
  PHandle owner(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = static_cast<int>(owner.get());
  KstStatus st = KST_E_FAIL;
  sockaddr_in local{};
  socklen_t n = sizeof local;
  // A datagram socket's connect only picks the route; no packet leaves.
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      *ip = text;
      st = KST_OK;
    }
  }
  // Success and failure after the lookup both pass here, so the list is released exactly once.
  freeaddrinfo(res);
  return st;
}

// *port is both input and output: with 0 the kernel picks a free port, which getsockname then
// reveals. Neither *port nor *out is changed on failure.
KstStatus netaddr_ListenSilently(const char* ip, uint16_t* port, PHandle* out) {
  if (port == nullptr || out == nullptr) return KST_E_INVALID_ARG;
  SockAddrBuf a;
  if (kst_failed(netaddr_MakeIPv4(ip, *port, &a))) return KST_E_INVALID_ARG;
  PHandle owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owner.valid()) return KST_E_FAIL;
  const int s = static_cast<int>(owner.get());
  sockaddr_in bound{};
  socklen_t n = sizeof bound;
  if (::bind(s, reinterpret_cast<const sockaddr*>(a.bytes), a.nLength) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &n) != 0)
    return KST_E_FAIL;
  *port = ntohs(bound.sin_port);
  *out = std::move(owner);
  // The listening socket now belongs to *out; on the earlier returns owner still held it and
  // closed it.
  return KST_OK;
}
