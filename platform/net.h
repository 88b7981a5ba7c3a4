// Network facts of the machine: IPv4 addresses, the host name's address, adapter (MAC)
// addresses and whether a dial-up link is up. Getters read the system afresh on each call;
// none available gives MACHINE_E_NOT_AVAILABLE with an empty out-value. Any thread may call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/machine.h"

// One network interface as the system lists it. Windows (GetAdaptersAddresses): the adapter's
// friendly name ("Ethernet"), up when it is operationally up.
struct NetInterface {
  std::string szName;               // "eth0", "ppp0"
  bool bUp = false;                 // administratively up
  bool bLoopback = false;
  std::vector<std::string> ipv4;    // dotted quads
  std::vector<uint8_t> mac;         // hardware address, empty when it has none
  bool bDialUp = false;             // a dial-up link by its kind (Windows: PPP, mobile broadband)
};

// All interfaces, in the system's order.
KstStatus net_GetInterfaces(std::vector<NetInterface>* out);

// IPv4 addresses of up interfaces, those of non-loopback interfaces first, each once.
KstStatus net_GetIpAddresses(std::vector<std::wstring>* out);
// The first IPv4 address the resolver gives for this host's name.
KstStatus net_GetHostIpAddress(std::wstring* out);
// Hardware addresses of interfaces other than loopback, "00-1A-2B-3C-4D-5E" (upper-case hex,
// '-' between bytes, as Windows shows them); all-zero addresses are left out.
KstStatus net_GetMacAddresses(std::vector<std::wstring>* out);
// A dial-up logon: a "ppp*" or "wwan*" interface, or one of a dial-up kind, is up.
bool net_IsDialUpLogon();

// The rules above on a given list, for tests.
std::vector<std::wstring> net_OrderIpAddresses(const std::vector<NetInterface>& ifs);
std::vector<std::wstring> net_ListMacAddresses(const std::vector<NetInterface>& ifs);
std::wstring net_FormatMac(const std::vector<uint8_t>& mac);
bool net_HasDialUp(const std::vector<NetInterface>& ifs);
