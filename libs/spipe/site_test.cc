// The site list and agent configuration readers, and the wire helpers that parse peer text.
#include <gtest/gtest.h>

#include "libs/spipe/site.h"
#include "libs/spipe/wire.h"

namespace {

TEST(SpipeSite, MasterFirstThenOtherServersOfTheSite) {
  const char* text =
      "\xEF\xBB\xBF[SiteInfo]\r\nDefaultSite = Main\r\n"
      "[main]\r\nMasterSiteServer=Primary\r\nServer1=Backup\r\nServer2=PRIMARY\r\nServer3=Broken\r\n"
      "[Primary]\r\nAddress=10.0.0.1\r\nHttpsPort=8443\r\nAgentHttpPort=9000\r\nEnrolmentToken=\"tok\"\r\n"
      "[Backup]\r\naddress=backup.example\r\nhttpsport=443\r\n"
      "[Broken]\r\nAddress=evil/x?y\r\nHttpsPort=1\r\n";
  SpipeSite s;
  ASSERT_EQ(spipe_ParseSite(text, &s), 0);
  ASSERT_EQ(s.servers.size(), 2u);  // duplicate master skipped, URL syntax refused
  EXPECT_EQ(s.servers[0].sAddress, "10.0.0.1");
  EXPECT_EQ(s.servers[0].nPort, 8443);
  EXPECT_EQ(s.servers[1].sAddress, "backup.example");
  EXPECT_EQ(s.servers[1].nPort, 443);
  EXPECT_EQ(s.nAgentHttpPort, 9000);
  EXPECT_EQ(s.sEnrolmentToken, "tok");
}

TEST(SpipeSite, AgentHttpPortDefaultsAndUnusableSites) {
  struct Case {
    const char* port;
    uint16_t want;
  } ports[] = {{"", 8081}, {"0", 8081}, {"-5", 8081}, {"70000", 8081}, {"abc", 8081}, {"8082", 8082}};
  for (const auto& c : ports) {
    std::string t = std::string("[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\nHttpsPort=1\n") +
                    (*c.port ? std::string("AgentHttpPort=") + c.port + "\n" : "");
    SpipeSite s;
    ASSERT_EQ(spipe_ParseSite(t, &s), 0) << c.port;
    EXPECT_EQ(s.nAgentHttpPort, c.want) << c.port;
  }
  for (const char* bad : {"", "[SiteInfo]\nDefaultSite=S\n", "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\n",
                          "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\nHttpsPort=0\n"}) {
    SpipeSite s;
    s.nAgentHttpPort = 1;
    EXPECT_LT(spipe_ParseSite(bad, &s), 0) << bad;
    EXPECT_EQ(s.nAgentHttpPort, 1);  // untouched on failure
  }
}

TEST(SpipeSite, AgentConfigTimeoutAndProxy) {
  SpipeAgentConfig c = spipe_ParseAgentConfig("[Network]\nNetworkServerTimeout=15\nProxyServer=http://p:3128\nProxyBypass=.local\n");
  EXPECT_EQ(c.nTimeoutSeconds, 15u);
  EXPECT_EQ(c.sProxy, "http://p:3128");
  EXPECT_EQ(c.sNoProxy, ".local");
  for (const char* t : {"", "[Network]\nNetworkServerTimeout=0\n", "[Network]\nNetworkServerTimeout=12x\n"})
    EXPECT_EQ(spipe_ParseAgentConfig(t).nTimeoutSeconds, 60u) << t;
}

TEST(SpipeWire, AcknowledgementsRoundTripAndRejectJunk) {
  std::vector<SpwAck> acks{{1, true}, {18446744073709551615ull, false}};
  std::vector<SpwAck> back;
  ASSERT_EQ(spw_ParseAck(spw_FormatAck(acks), 10, &back), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].nId, 18446744073709551615ull);
  EXPECT_FALSE(back[1].bAccepted);
  for (const char* bad : {"1 1", "0 1\n", "1 2\n", "x 1\n", "1  1\n", "-1 1\n", "1 1\n2 1\n3 1\n"})
    EXPECT_LT(spw_ParseAck(bad, 2, &back), 0) << bad;
}

TEST(SpipeWire, GuidFormAndBase64) {
  EXPECT_TRUE(spw_IsGuid("{0123ABCD-ef01-2345-6789-ABCDEF012345}"));
  for (const char* bad : {"", "{0123ABCD-ef01-2345-6789-ABCDEF01234}", "0123ABCD-ef01-2345-6789-ABCDEF012345",
                          "{../../ABCD-ef01-2345-6789-ABCDEF012345}", "{0123ABCD_ef01-2345-6789-ABCDEF012345}"})
    EXPECT_FALSE(spw_IsGuid(bad)) << bad;
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(spw_Unbase64(spw_Base64(reinterpret_cast<const uint8_t*>(s.data()), s.size()), &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), s);
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(spw_Unbase64("abc", &out));
  EXPECT_FALSE(spw_Unbase64("ab!=", &out));
}

}  // namespace
