// Windows backend of platform/net.h: GetAdaptersAddresses for the interfaces, the resolver for
// the host name; the ordering and formatting rules are shared (posix/net_rules.cc).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "common/text.h"
#include "platform/net.h"
#include "platform/netaddr.h"

#ifndef IF_TYPE_WWANPP
#define IF_TYPE_WWANPP 243
#endif
#ifndef IF_TYPE_WWANPP2
#define IF_TYPE_WWANPP2 244
#endif

// Walks the system's adapter list and makes one entry per adapter. Interfaces that are down are
// listed too, with bUp false.
KstStatus net_GetInterfaces(std::vector<NetInterface>* out) {
  out->clear();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  // This start value lets the loop make its first call.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls: ask again a few times.
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // size is in and out: after an overflow it holds the bytes needed. If 20000 are needed, the
    // first call with 16384 fails and the second runs with a buffer of 20000.
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A machine without any addresses is a success with an empty list.
  if (r == ERROR_NO_DATA) return KST_OK;
  if (r != NO_ERROR) return MACHINE_E_NOT_AVAILABLE;
  // The list's nodes and the strings they point to lie inside buf, so buf must stay unchanged
  // until the loop ends.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface i;
    i.szName = text_WideToUtf8(a->FriendlyName ? a->FriendlyName : L"");
    if (i.szName.empty() && a->AdapterName) i.szName = a->AdapterName;
    i.bUp = a->OperStatus == IfOperStatusUp;
    i.bLoopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    i.bDialUp = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_WWANPP || a->IfType == IF_TYPE_WWANPP2;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      // Only IPv4 addresses are kept; an adapter with none still gets its entry, with ipv4 empty.
      if (!sa || sa->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text))
        i.ipv4.emplace_back(text);
    }
    // A length of 0 gives an empty mac.
    i.mac.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    out->push_back(std::move(i));
  }
  return KST_OK;
}

KstStatus net_GetHostIpAddress(std::wstring* out) {
  out->clear();
  if (kst_failed(netaddr_Startup())) return MACHINE_E_NOT_AVAILABLE;
  // Zero-filled and passed one byte short, so the name is terminated in any case.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return MACHINE_E_NOT_AVAILABLE;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return MACHINE_E_NOT_AVAILABLE;
  char buf[INET_ADDRSTRLEN];
  // The cast holds because the hints ask for AF_INET alone. Just the first address is used.
  auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) *out = text_Utf8ToWide(buf);
  ::freeaddrinfo(res);
  // A failed conversion to text leaves *out empty and is reported here, after the resolver's list
  // has been freed.
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}
