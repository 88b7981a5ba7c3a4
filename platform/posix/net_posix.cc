// POSIX backend of platform/net.h: getifaddrs for interfaces, getaddrinfo for the host name;
// the ordering and formatting rules are plain functions over the interface list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "platform/net.h"

namespace {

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
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface* i = find_or_add(out, a->ifa_name);
    i->bUp = (a->ifa_flags & IFF_UP) != 0;
    i->bLoopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) i->ipv4.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      i->mac.assign(ll->sll_addr, ll->sll_addr + n);
    }
  }
  ::freeifaddrs(list);
  return KST_OK;
}

std::vector<std::wstring> net_OrderIpAddresses(const std::vector<NetInterface>& ifs) {
  std::vector<std::wstring> out;
  for (bool loopbackPass : {false, true})
    for (const NetInterface& i : ifs) {
      if (!i.bUp || i.bLoopback != loopbackPass) continue;
      for (const std::string& a : i.ipv4) {
        std::wstring w = text_Utf8ToWide(a);
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
      }
    }
  return out;
}

std::wstring net_FormatMac(const std::vector<uint8_t>& mac) {
  std::wstring out;
  for (size_t k = 0; k < mac.size(); ++k) {
    wchar_t b[4];
    swprintf(b, 4, k ? L"-%02X" : L"%02X", mac[k]);
    out += b;
  }
  return out;
}

std::vector<std::wstring> net_ListMacAddresses(const std::vector<NetInterface>& ifs) {
  std::vector<std::wstring> out;
  for (const NetInterface& i : ifs) {
    if (i.bLoopback || i.mac.empty()) continue;
    if (std::all_of(i.mac.begin(), i.mac.end(), [](uint8_t b) { return b == 0; })) continue;
    out.push_back(net_FormatMac(i.mac));
  }
  return out;
}

bool net_HasDialUp(const std::vector<NetInterface>& ifs) {
  return std::any_of(ifs.begin(), ifs.end(), [](const NetInterface& i) {
    return i.bUp && (i.szName.starts_with("ppp") || i.szName.starts_with("wwan"));
  });
}

KstStatus net_GetIpAddresses(std::vector<std::wstring>* out) {
  std::vector<NetInterface> ifs;
  out->clear();
  if (kst_failed(net_GetInterfaces(&ifs))) return MACHINE_E_NOT_AVAILABLE;
  *out = net_OrderIpAddresses(ifs);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

KstStatus net_GetMacAddresses(std::vector<std::wstring>* out) {
  std::vector<NetInterface> ifs;
  out->clear();
  if (kst_failed(net_GetInterfaces(&ifs))) return MACHINE_E_NOT_AVAILABLE;
  *out = net_ListMacAddresses(ifs);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

bool net_IsDialUpLogon() {
  std::vector<NetInterface> ifs;
  return kst_succeeded(net_GetInterfaces(&ifs)) && net_HasDialUp(ifs);
}

KstStatus net_GetHostIpAddress(std::wstring* out) {
  out->clear();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return MACHINE_E_NOT_AVAILABLE;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return MACHINE_E_NOT_AVAILABLE;
  char buf[INET_ADDRSTRLEN];
  auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) *out = text_Utf8ToWide(buf);
  ::freeaddrinfo(res);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}
