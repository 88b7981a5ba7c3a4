// The rules of platform/net.h over an interface list, and the getters made of them: plain
// functions shared by every backend (each gives net_GetInterfaces).
#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "platform/net.h"

std::vector<std::wstring> net_OrderIpAddresses(const std::vector<NetInterface>& ifs) {
  std::vector<std::wstring> out;
  for (bool loopbackPass : {false, true})
    for (const NetInterface& i : ifs) {
      if (!i.bUp || i.bLoopback != loopbackPass) continue;
      for (const std::string& a : i.ipv4) {
        std::wstring w = text_Utf8ToWide(a);
        // An address seen before keeps its first position.
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
      }
    }
  return out;
}

std::wstring net_FormatMac(const std::vector<uint8_t>& mac) {
  std::wstring out;
  for (size_t k = 0; k < mac.size(); ++k) {
    // Room for a dash, two hex digits and the terminator; the bytes 0, 26, 255 give "00-1A-FF".
    wchar_t b[4];
    swprintf(b, 4, k ? L"-%02X" : L"%02X", mac[k]);
    out += b;
  }
  return out;
}

// Interfaces that are down are included, unlike in net_OrderIpAddresses, since a hardware address
// does not depend on the link state.
std::vector<std::wstring> net_ListMacAddresses(const std::vector<NetInterface>& ifs) {
  std::vector<std::wstring> out;
  for (const NetInterface& i : ifs) {
    if (i.bLoopback || i.mac.empty()) continue;
    // An all-zero address identifies no hardware.
    if (std::all_of(i.mac.begin(), i.mac.end(), [](uint8_t b) { return b == 0; })) continue;
    out.push_back(net_FormatMac(i.mac));
  }
  return out;
}

// Either the flag or a name prefix is enough, so a backend that leaves bDialUp unset still finds
// "ppp0", provided it is up.
bool net_HasDialUp(const std::vector<NetInterface>& ifs) {
  return std::any_of(ifs.begin(), ifs.end(), [](const NetInterface& i) {
    return i.bUp && (i.bDialUp || i.szName.starts_with("ppp") || i.szName.starts_with("wwan"));
  });
}

KstStatus net_GetIpAddresses(std::vector<std::wstring>* out) {
  std::vector<NetInterface> ifs;
  out->clear();
  if (kst_failed(net_GetInterfaces(&ifs))) return MACHINE_E_NOT_AVAILABLE;
  *out = net_OrderIpAddresses(ifs);
  // An empty list is reported as not available, so KST_OK guarantees at least one entry.
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

KstStatus net_GetMacAddresses(std::vector<std::wstring>* out) {
  std::vector<NetInterface> ifs;
  out->clear();
  if (kst_failed(net_GetInterfaces(&ifs))) return MACHINE_E_NOT_AVAILABLE;
  *out = net_ListMacAddresses(ifs);
  return out->empty() ? MACHINE_E_NOT_AVAILABLE : KST_OK;
}

// A failed interface query counts as no dial-up connection, as the bool cannot report the error.
bool net_IsDialUpLogon() {
  std::vector<NetInterface> ifs;
  return kst_succeeded(net_GetInterfaces(&ifs)) && net_HasDialUp(ifs);
}
