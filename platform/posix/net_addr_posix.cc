// IPv4 address records for netaddr.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netaddr.h"

static_assert(sizeof(sockaddr_in) <= sizeof(SockAddrBuf::bytes));
static_assert(sizeof(sockaddr_in6) <= sizeof(SockAddrBuf::bytes));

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

KstStatus netaddr_ShutdownSocket(int fd) {
  return ::shutdown(fd, SHUT_RDWR) == 0 ? KST_OK : KST_E_FAIL;
}
