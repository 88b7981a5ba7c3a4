/*
 * Checks the rules for network facts on hand-made interface lists, where the expected order and
 * filtering are known exactly, and then once on the list of the real machine. The list tests share
 * one fixture that is built anew at each call, so a change made by one check does not reach the
 * next. The address tests cover parsing and loopback detection on records built from text, and
 * open real sockets for the listener and the route lookup. They need a working IPv4 loopback but
 * no outside network.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include "platform/netaddr.h"

namespace {

// The values follow the field order of NetInterface: name, up, loopback, IPv4 addresses, MAC. The
// last field, bDialUp, is not given and stays false, so the fixture alone has no dial-up link.
std::vector<NetInterface> Fixture() {
  std::vector<NetInterface> ifs(5);
  ifs[0] = {"lo", true, true, {"127.0.0.1"}, {0, 0, 0, 0, 0, 0}};
  ifs[1] = {"eth0", true, false, {"192.168.1.20", "10.0.0.7"}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef}};
  ifs[2] = {"eth1", false, false, {"172.16.0.1"}, {0x02, 0, 0, 0, 0, 1}};  // down
  ifs[3] = {"tun0", true, false, {"10.8.0.2"}, {}};
  ifs[4] = {"docker0", true, false, {"192.168.1.20"}, {0, 0, 0, 0, 0, 0}};  // same address twice
  return ifs;
}

TEST(Net, AddressesUpNonLoopbackFirstEachOnce) {
  EXPECT_EQ(net_OrderIpAddresses(Fixture()),
            (std::vector<std::wstring>{L"192.168.1.20", L"10.0.0.7", L"10.8.0.2", L"127.0.0.1"}));
  EXPECT_TRUE(net_OrderIpAddresses({}).empty());
}

TEST(Net, MacAddressesInWindowsForm) {
  EXPECT_EQ(net_FormatMac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef}), L"00-1A-2B-3C-4D-EF");
  EXPECT_EQ(net_FormatMac({}), L"");
  // Loopback, no address and all-zero addresses are left out; a down adapter still has one.
  EXPECT_EQ(net_ListMacAddresses(Fixture()),
            (std::vector<std::wstring>{L"00-1A-2B-3C-4D-EF", L"02-00-00-00-00-01"}));
}

TEST(Net, DialUpIsAnUpPppOrWwanLink) {
  struct Case { const char* name; bool up; bool dial; };
  const Case cases[] = {{"ppp0", true, true}, {"wwan0", true, true}, {"ppp0", false, false},
                        {"eth0", true, false}, {"wlan0", true, false}};
  for (const Case& c : cases) {
    // A fresh list for each case: if the up ppp0 of the first case stayed in it, eth0 and wlan0
    // would be reported as dial-up too.
    auto ifs = Fixture();
    ifs.push_back({c.name, c.up, false, {}, {}});
    EXPECT_EQ(net_HasDialUp(ifs), c.dial) << c.name << " up=" << c.up;
  }
  EXPECT_FALSE(net_HasDialUp(Fixture()));
  // A link of a dial-up kind counts whatever its name.
  auto ifs = Fixture();
  ifs.push_back({"Mobile broadband", true, false, {}, {}, true});
  EXPECT_TRUE(net_HasDialUp(ifs));
  ifs.back().bUp = false;
  EXPECT_FALSE(net_HasDialUp(ifs));
}

TEST(NetAddr, DottedQuadsOnlyAndLoopbackRecords) {
  struct Case { const char* ip; bool ok; bool loopback; };
  const Case cases[] = {{"127.0.0.1", true, true},  {"127.255.0.9", true, true},
                        {"10.0.0.1", true, false},  {"0.0.0.0", true, false},
                        {"127.1", false, false},    {"localhost", false, false},
                        {"256.0.0.1", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    SockAddrBuf a;
    EXPECT_EQ(netaddr_MakeIPv4(c.ip, 8080, &a), c.ok ? KST_OK : KST_E_INVALID_ARG) << c.ip;
    // A zero length marks the record as unfilled after a refused address.
    EXPECT_EQ(a.nLength != 0, c.ok) << c.ip;
    EXPECT_EQ(netaddr_IsLoopback(netaddr_Data(a)), c.loopback) << c.ip;
  }
  EXPECT_EQ(netaddr_MakeIPv4(nullptr, 1, nullptr), KST_E_INVALID_ARG);
  EXPECT_FALSE(netaddr_IsLoopback(nullptr));
}

// A silent listener takes a free port; the route toward it starts at loopback.
TEST(NetAddr, SilentListenerAndSourceAddressOnLoopback) {
  uint16_t port = 0;
  PHandle listener;
  ASSERT_EQ(netaddr_ListenSilently("127.0.0.1", &port, &listener), KST_OK);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(listener.valid());
  std::string ip;
  ASSERT_EQ(netaddr_SourceAddressToward("127.0.0.1", port, &ip), KST_OK);
  EXPECT_EQ(ip, "127.0.0.1");
  // A non-zero port asks for exactly that one, so the second listener collides with the first
  // instead of getting another free port.
  uint16_t again = port;
  PHandle second;
  EXPECT_EQ(netaddr_ListenSilently("127.0.0.1", &again, &second), KST_E_FAIL);  // port taken
  EXPECT_EQ(netaddr_ListenSilently("127.1", &again, &second), KST_E_INVALID_ARG);
  listener.reset();
  EXPECT_EQ(netaddr_ListenSilently("127.0.0.1", &again, &second), KST_OK);  // closed: free again
}

// The system list is wired to the rules: the loopback interface is always there.
TEST(Net, ThisMachineListsLoopback) {
  std::vector<NetInterface> ifs;
  ASSERT_EQ(net_GetInterfaces(&ifs), KST_OK);
  bool lo = false;
  for (const NetInterface& i : ifs)
    if (i.bLoopback && !i.ipv4.empty()) lo = true;
  EXPECT_TRUE(lo);
}

}  // namespace
