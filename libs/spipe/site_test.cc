// The site list and agent configuration readers, and the wire helpers that parse peer text.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/spipe/site.h"
#include "libs/spipe/wire.h"

namespace {

// Feeds texts and bytes straight to the parsers, with no file, pipe or network involved. The site
// tests cover the order and choice of servers, the defaults, and an output left alone on failure.
// The wire tests pair encoders with decoders and also compare with fixed values, since a round
// trip alone would pass if both sides erred alike. Many checks loop over a table and stream the
// input into the assertion, so that a failure names its row.
TEST(SpipeSite, MasterFirstThenOtherServersOfTheSite) {
  // The spellings differ on purpose: "Main" must find [main], "PRIMARY" must count as Primary, and
  // "address" must be read as Address. The byte-order mark, the \r\n ends, the blanks around '='
  // and the quoted token each exercise a step of the profile reader.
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
    // An empty port leaves the AgentHttpPort line out, so the first row tests a missing key rather
    // than an empty value.
    std::string t = std::string("[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\nHttpsPort=1\n") +
                    (*c.port ? std::string("AgentHttpPort=") + c.port + "\n" : "");
    SpipeSite s;
    ASSERT_EQ(spipe_ParseSite(t, &s), 0) << c.port;
    EXPECT_EQ(s.nAgentHttpPort, c.want) << c.port;
  }
  // In turn: no default site, a site without a section and so without a master, a server without
  // HttpsPort, and a port below the range.
  for (const char* bad : {"", "[SiteInfo]\nDefaultSite=S\n", "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\n",
                          "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=h\nHttpsPort=0\n"}) {
    SpipeSite s;
    // 1 is neither the default 8081 nor a value from the texts, so any write to the struct would
    // show.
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
  // Missing, below the range, and digits followed by a letter: each gives the default.
  for (const char* t : {"", "[Network]\nNetworkServerTimeout=0\n", "[Network]\nNetworkServerTimeout=12x\n"})
    EXPECT_EQ(spipe_ParseAgentConfig(t).nTimeoutSeconds, 60u) << t;
}

TEST(SpipeWire, AcknowledgementsRoundTripAndRejectJunk) {
  // The second id is the largest 64-bit unsigned value, which a signed or narrower parse would
  // lose.
  std::vector<SpwAck> acks{{1, true}, {18446744073709551615ull, false}};
  std::vector<SpwAck> back;
  ASSERT_EQ(spw_ParseAck(spw_FormatAck(acks), 10, &back), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].nId, 18446744073709551615ull);
  EXPECT_FALSE(back[1].bAccepted);
  // In turn: no line end, an id of zero, a flag other than 0 or 1, an id that is no number, two
  // blanks, a sign, and three lines where the limit passed is 2.
  for (const char* bad : {"1 1", "0 1\n", "1 2\n", "x 1\n", "1  1\n", "-1 1\n", "1 1\n2 1\n3 1\n"})
    EXPECT_LT(spw_ParseAck(bad, 2, &back), 0) << bad;
}

TEST(SpipeWire, GuidFormAndBase64) {
  EXPECT_TRUE(spw_IsGuid("{0123ABCD-ef01-2345-6789-ABCDEF012345}"));
  // Empty, one digit short in the last group, no braces, path characters among the digits, and an
  // underscore in place of a dash.
  for (const char* bad : {"", "{0123ABCD-ef01-2345-6789-ABCDEF01234}", "0123ABCD-ef01-2345-6789-ABCDEF012345",
                          "{../../ABCD-ef01-2345-6789-ABCDEF012345}", "{0123ABCD_ef01-2345-6789-ABCDEF012345}"})
    EXPECT_FALSE(spw_IsGuid(bad)) << bad;
  // Lengths 0 to 4 cover each remainder modulo 3, and so no padding, two pad signs and one.
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(spw_Unbase64(spw_Base64(reinterpret_cast<const uint8_t*>(s.data()), s.size()), &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), s);
  }
  // The standard alphabet's own vectors: the server decodes what the agent encodes.
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  // strlen gives the raw length, so no vector may hold a zero byte. The last vector reaches both
  // symbols of the alphabet: the bytes fb ff split into 62, 63 and 60, which are '+', '/' and '8',
  // and one pad sign fills the group.
  for (const auto& [raw, text] : vectors)
    EXPECT_EQ(spw_Base64(reinterpret_cast<const uint8_t*>(raw), std::strlen(raw)), text) << text;
  std::vector<uint8_t> out;
  // A length that is no multiple of four, a character outside the alphabet, and padding that is
  // too long or followed by more text.
  for (const char* bad : {"abc", "ab!=", "Zg=a", "Z===", "Zg==Zg==", "Zm=v", "===="})
    EXPECT_FALSE(spw_Unbase64(bad, &out)) << bad;
}

// A self-signed Ed25519 certificate and its key's DER, as srpubkey.bin holds it.
constexpr const char* kCertificateHex =
    "3082013a3081eda00302010202142e3ca8e4d6c6ebf667ddab5162b562c7f1fdd87d300506032b6570301331"
    "11300f06035504030c086b73742d74657374301e170d3236313231393231333730315a170d33363132313632"
    "31333730315a30133111300f06035504030c086b73742d74657374302a300506032b65700321001a7816f4dd"
    "6d0fbae8626d66a5fbd3158417711daee8932316da6e578c5b05f6a3533051301d0603551d0e04160414152a"
    "499cc59d5c55a03f4955f32b2c8ea57136f0301f0603551d23041830168014152a499cc59d5c55a03f4955f3"
    "2b2c8ea57136f0300f0603551d130101ff040530030101ff300506032b6570034100c0a31b9748ec4038ef1a"
    "335ae898f418ca4cc79244471f084044becc78384ea109c0f42fe6753faf3c06512a459ab91b231153fa086b"
    "342518cfe21bf6e5350a";
constexpr const char* kCertificateKeyHex =
    "302a300506032b65700321001a7816f4dd6d0fbae8626d66a5fbd3158417711daee8932316da6e578c5b05f6";

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  // A last odd digit would be dropped silently, so the constants must hold whole pairs.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The pin is checked against the key the certificate carries: exactly srpubkey.bin's bytes.
TEST(SpipeWire, KeyOfCertificateIsTheSubjectKeyAsIs) {
  const std::vector<uint8_t> cert = FromHex(kCertificateHex), key = FromHex(kCertificateKeyHex);
  std::vector<uint8_t> spki;
  ASSERT_TRUE(spw_KeyOfCertificate(cert.data(), cert.size(), &spki));
  EXPECT_EQ(spki, key);
  EXPECT_EQ(spw_PinOfKey(spki.data(), spki.size()), spw_PinOfKey(key.data(), key.size()));
  // Cut anywhere, or with its outer tag changed, it is no certificate.
  for (size_t n : {size_t{0}, size_t{1}, size_t{10}, size_t{150}, cert.size() - 1}) {
    // Made anew in each round, so that the check for emptiness sees only what this call wrote.
    std::vector<uint8_t> out;
    EXPECT_FALSE(spw_KeyOfCertificate(cert.data(), n, &out)) << n;
    EXPECT_TRUE(out.empty());
  }
  std::vector<uint8_t> bad = cert;
  // In DER 0x30 opens a SEQUENCE and 0x31 a SET, so the length and content stay right and the tag
  // alone must cause the refusal.
  bad[0] = 0x31;
  EXPECT_FALSE(spw_KeyOfCertificate(bad.data(), bad.size(), &spki));
  // A bare public key is well-formed DER as well, yet must not pass for a certificate.
  EXPECT_FALSE(spw_KeyOfCertificate(key.data(), key.size(), &spki));
}

}  // namespace
