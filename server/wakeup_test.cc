// The wake-up path: kstserver ping reaches the agent's listener, whose pipe verifies the
// server-signed "AgentPing" and hands it to 0x2004 (with no 0x2003); forged and replayed pings
// and reads outside the document folder are refused.
#include "libs/http/qvhttp32.h"
#include "server/exchange_test_util.h"

namespace {

// Drives a loopback listener from outside with curl while the test's own pipe sits behind it. The
// fixture creates and starts the listener, and a test attaches its pipe to it with an option.
// Pings then arrive either through the server's ping verb or as packages the test signs itself,
// and what the pipe accepts is counted in agent_.received. The HTTP status and that count are
// checked together, so a refused package must show in both. The listener must outlive the pipe
// attached to it.
template <typename Fn>
Fn Ordinal(int n) {
  // The cast is unchecked: Fn must match the signature of the function at index n, or the call is
  // undefined.
  return reinterpret_cast<Fn>(qvhttp32_GetOrdinals()[n]);
}

// A GET or POST against the listener: the HTTP status (0 when it could not be reached).
long Http(uint16_t port, const std::string& path, const std::string* body, std::string* got = nullptr) {
  CURL* e = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string sink;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // keep "../" for the server to judge
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    // The size is given because a package is binary: without it curl would measure the body with
    // strlen and stop at the first zero byte. The data is not copied, so body has to stay alive
    // until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning anything other than s * n would make curl abort the transfer.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  long status = 0;
  // The status is read only after a completed transfer, so a refused connection or a timeout
  // leaves it 0.
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  // Replaces the caller's string even after a failure, so nothing of an earlier response is left
  // in it.
  if (got) *got = sink;
  return status;
}

// Adds a running listener to the exchange fixture, serving docs_ on a port learned at run time.
// The pipe is not attached here, as each test decides whether it needs one.
class WakeUpTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    docs_ = dir_ / "agent" / "AgentDB" / "Log";
    fs::create_directories(docs_);
    std::ofstream(docs_ / "default.htm") << "<p>log</p>";
    // Lies two levels above docs_ (agent/AgentDB/Log), exactly where "../../agseckey.bin" would
    // lead, so a request that escapes the folder would find a real file.
    std::ofstream(dir_ / "agent" / "agseckey.bin") << "secret";
    ASSERT_GE(Ordinal<QvHttpCreateFn>(QVHTTP_ORDINAL_CREATE)(&http_, net_, wq_, 0, docs_.string().c_str(), 0, 0, 2), 0);
    uint32_t one = 1;
    ASSERT_GE(Ordinal<QvHttpSetOptionFn>(QVHTTP_ORDINAL_SET_OPTION)(http_, QVHTTP_OPT_ACCEPT_PACKAGES, &one, 4), 0);
    ASSERT_GE(Ordinal<QvHttpStartFn>(QVHTTP_ORDINAL_START)(http_, 2, 1, 0, "127.0.0.1", 0, 5, 0), 0);
    // Asked only after the start, since the listener has no port to report before it is bound.
    ASSERT_EQ(qvhttp_GetBoundPort(http_, &httpPort_), KST_OK);
  }
  void TearDown() override {
    kst_ignore(qvSPIPE_Release(pipe_), "tear-down");  // unregisters from the listener first
    pipe_ = nullptr;
    if (http_) Ordinal<QvHttpReleaseFn>(QVHTTP_ORDINAL_RELEASE)(http_);
    ExchangeTest::TearDown();
  }
  // The server's site file names the listener's real port, as the agent's would.
  void PointServerAtListener() {
    std::string site = ReadFile(server_ + "/SiteInfo.ini");
    size_t at = site.find("AgentHttpPort=8081");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "AgentHttpPort=8081", so the whole setting is replaced whatever the
    // length of the new port number.
    site.replace(at, 18, "AgentHttpPort=" + std::to_string(httpPort_));
    std::ofstream(server_ + "/SiteInfo.ini", std::ios::binary | std::ios::trunc) << site;
  }
  fs::path docs_;
  void* http_ = nullptr;
  uint16_t httpPort_ = 0;
};

// Goes through the real ping verb. The agent registers first, because the verb refuses a GUID the
// server does not know, and the site file is changed before the verb runs.
TEST_F(WakeUpTest, PingIsVerifiedAndDeliveredOnce) {
  StartServer();
  MakePipe();
  Register();
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_HTTP_LISTENER, http_, 0), KST_OK);
  PointServerAtListener();
  // Taken after Register, so that exchanges closed up to here do not count.
  size_t closedBefore = agent_.closed.size();

  ASSERT_EQ(Verb({"ping", server_, guid_, "--within", "7"}), 0u);
  ASSERT_EQ(agent_.received.size(), 1u);
  EXPECT_EQ(agent_.received[0].sType, "AgentPing");
  EXPECT_EQ(agent_.received[0].Info("AgentPingRandInterval"), "7");
  EXPECT_EQ(agent_.received[0].Info("AgentGUID"), guid_);
  EXPECT_EQ(agent_.closed.size(), closedBefore);  // a wake-up is not an exchange

  // Without the pipe's handler the listener takes no packages; an unknown agent is not pinged.
  kst_ignore(qvSPIPE_Release(pipe_), "tear-down");
  pipe_ = nullptr;
  EXPECT_EQ(Verb({"ping", server_, guid_}), 1u);
  EXPECT_EQ(Verb({"ping", server_, "{00000000-0000-0000-0000-000000000000}"}), 1u);
  // Exit code 2 sets an argument that is no GUID apart from a ping that failed, which gives 1.
  EXPECT_EQ(Verb({"ping", server_, "../etc"}), 2u);
  EXPECT_EQ(agent_.received.size(), 1u);
}

// Only init is needed here: it writes the server key that the test signs with, and the packages
// are posted straight to the listener.
TEST_F(WakeUpTest, ForgedStaleAndReplayedPingsAreRefused) {
  ASSERT_EQ(Verb({"init", server_}), 0u);
  port_ = 1;  // no exchange in this test
  MakePipe();
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_HTTP_LISTENER, http_, 0), KST_OK);
  QrvPrivateKey* sk = nullptr;
  std::string der = ReadFile(server_ + "/srseckey.bin");
  ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_, reinterpret_cast<const uint8_t*>(der.data()),
                                            static_cast<uint32_t>(der.size()), &sk), KST_OK);
  QrvPrivateKeyPtr serverKey(sk);
  std::vector<uint8_t> otherPub;
  std::vector<uint8_t> otherDer = NewKeyDer(&otherPub);
  QrvPrivateKey* ok = nullptr;
  ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_, otherDer.data(), static_cast<uint32_t>(otherDer.size()), &ok), KST_OK);
  QrvPrivateKeyPtr otherKey(ok);

  // Builds one signed package and returns its bytes. An empty nonce, target or file leaves that
  // part out altogether, which is how the "no nonce" and "no target" cases are made.
  auto ping = [](const QrvPrivateKey* key, const std::string& type, long long issued, const std::string& nonce,
                 const std::string& target, const std::string& file = "") {
    SpkgPackage* p = nullptr;
    EXPECT_EQ(qvSPKG_Create(&p), KST_OK);
    SpkgPackagePtr pkg(p);
    std::string t = std::to_string(issued);
    auto set = [&](const char* n, const std::string& v) {
      // The size counts the terminating zero: "5" is passed as 2 bytes.
      EXPECT_EQ(qvSPKG_SetInfoA(p, n, v.c_str(), static_cast<uint32_t>(v.size() + 1)), KST_OK);
    };
    set("PackageType", type);
    set("AgentPingRandInterval", "5");
    set("PingIssued", t);
    if (!nonce.empty()) set("PingNonce", nonce);
    if (!target.empty()) set("AgentGUID", target);
    if (!file.empty()) {
      EXPECT_EQ(qvSPKG_AddBufferA(p, file.data(), static_cast<uint32_t>(file.size()), "f.bin", 0), KST_OK);
    }
    std::ostringstream out;
    EXPECT_EQ(qvSPKG_WriteToStream(p, key, out), KST_OK);
    return out.str();
  };
  long long now = static_cast<long long>(std::time(nullptr));
  std::string good = ping(serverKey.get(), "AgentPing", now, "n1", guid_);
  std::string lower = guid_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The order matters: "replay" posts the very bytes that "first delivery" used up. The other
  // cases each have a nonce of their own or none, so a refusal there cannot be put down to a
  // repeated nonce.
  struct Case {
    const char* what;
    std::string body;
    long status;
  } cases[] = {
      {"first delivery", good, 200},
      {"replay", good, 403},
      {"other key", ping(otherKey.get(), "AgentPing", now, "n2", guid_), 403},
      {"stale", ping(serverKey.get(), "AgentPing", now - 3600, "n3", guid_), 403},
      {"no nonce", ping(serverKey.get(), "AgentPing", now, "", guid_), 403},
      {"not a ping", ping(serverKey.get(), "PropsResponse", now, "n4", guid_), 403},
      {"another agent's", ping(serverKey.get(), "AgentPing", now, "n5", "{00000000-0000-0000-0000-000000000001}"), 403},
      {"no target", ping(serverKey.get(), "AgentPing", now, "n6", ""), 403},
      {"target in other case", ping(serverKey.get(), "AgentPing", now, "n7", lower), 200},
      // A ping never carries a file; one is refused as it is read, before anything is spooled.
      {"with a file", ping(serverKey.get(), "AgentPing", now, "n8", guid_, std::string(40000, '\0')), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(Http(httpPort_, QVHTTP_PING_PATH, &c.body), c.status) << c.what;
  // Two deliveries: the first one and the one whose GUID is in lower case.
  EXPECT_EQ(agent_.received.size(), 2u);
}

TEST_F(WakeUpTest, DocumentFolderIsServedReadOnlyAndNeverLeft) {
  std::string body;
  EXPECT_EQ(Http(httpPort_, "/default.htm", nullptr, &body), 200);
  EXPECT_EQ(body, "<p>log</p>");
  // The same climb in three spellings: plain, with the dots encoded as %2e, and with the slashes
  // encoded as %2f. A check made before decoding would miss the last two.
  for (const char* path : {"/../../agseckey.bin", "/%2e%2e/%2e%2e/agseckey.bin", "/..%2f..%2fagseckey.bin"}) {
    long status = Http(httpPort_, path, nullptr, &body);
    EXPECT_NE(status, 200) << path;
    EXPECT_EQ(body.find("secret"), std::string::npos) << path;
  }
}

}  // namespace
