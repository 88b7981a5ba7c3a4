// POSIX backend of platform/net.h: getifaddrs for interfaces, getaddrinfo for the host name;
// the ordering and formatting rules are shared with every backend (net_rules.cc).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.h"
#include "platform/net.h"

namespace {

// Returns a pointer into the vector, valid only until the next call, since push_back may move the
// elements.
NetInterface* find_or_add(std::vector<NetInterface>* ifs, const char* name) {
  for (NetInterface& i : *ifs)
    if (i.szName == name) return &i;
  ifs->push_back(NetInterface{});
  ifs->back().szName = name;
  return &ifs->back();
}

}  // namespace

KstStatus net_GetInterfaces(std::vector<NetInterface>* out) {
  out->clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return MACHINE_E_NOT_AVAILABLE;
  // getifaddrs gives one node per address, so the same interface can appear several times; its
  // nodes are merged by name.
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface* i = find_or_add(out, a->ifa_name);
    i->bUp = (a->ifa_flags & IFF_UP) != 0;
    i->bLoopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // A node may have no address at all; the interface is still listed with its flags.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) i->ipv4.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      // sll_halen can exceed the array sll_addr, as with 20-byte InfiniBand addresses, so the copy
      // is clamped to the array.
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      i->mac.assign(ll->sll_addr, ll->sll_addr + n);
    }
  }
  ::freeifaddrs(list);
  return KST_OK;
}

// Reports the first IPv4 address the resolver gives for the host name, which may be a loopback
// address if the hosts file says so.
KstStatus net_GetHostIpAddress(std::wstring* out) {
  out->clear();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return MACHINE_E_NOT_AVAILABLE;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return MACHINE_E_NOT_AVAILABLE;
  char buf[INET_ADDRSTRLEN];
  // The AF_INET hint limits the results to IPv4, which is what makes this cast valid.
  auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) *out = text_Utf8ToWide(buf);
  ::freeaddrinfo(res);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}
