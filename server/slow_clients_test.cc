// Slow clients against the running kstserver: many connections that trickle bytes and never
// finish a request (more than FD_SETSIZE, from several loopback addresses) neither keep a
// real agent from registering nor hold their connections past the header time limit, and
// one address cannot take more than its share of connections.
#include <memory>

#include "platform/process.h"
#include "server/exchange_test_util.h"

namespace {

// A connection that sends a byte now and then: curl's connect-only mode, from `source`.
struct Trickler {
  CURL* e = curl_easy_init();
  ~Trickler() { curl_easy_cleanup(e); }
  bool Open(uint16_t port, const std::string& source) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string from = "host!" + source;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_INTERFACE, from.c_str());
    return curl_easy_perform(e) == CURLE_OK;
  }
  void Send(unsigned char b) {
    size_t n = 0;
    (void)curl_easy_send(e, &b, 1, &n);
  }
  // True once the server has ended the connection.
  bool Closed() {
    char b;
    size_t n = 0;
    CURLcode c = curl_easy_recv(e, &b, 1, &n);
    return c != CURLE_AGAIN && !(c == CURLE_OK && n > 0);
  }
};

int CountClosed(const std::vector<std::unique_ptr<Trickler>>& ts, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from; i < to; ++i) n += ts[i]->Closed();
  return n;
}

TEST_F(ExchangeTest, SlowClientsNeitherStopARealRegistrationNorStayForEver) {
  constexpr int kAddresses = 30, kPerAddress = 37, kPerPeer = 40, kOver = 10, kHeaderSeconds = 5;
  uint64_t files = 0;
  ASSERT_EQ(pproc_RaiseOpenFileLimit(4096, &files), KST_OK);
  if (files < 1400) GTEST_SKIP() << "this process may open only " << files << " files; the test needs 1,400";
  const std::string log = (dir_ / "server.log").string();
  StartServer({"--per-peer", std::to_string(kPerPeer), "--header-time", std::to_string(kHeaderSeconds), "--log", log});

  // 30 x 37 = 1,110 connections (FD_SETSIZE is 1,024), each started as a TLS record that
  // never completes; then 10 more from the first address than its share allows.
  std::vector<std::unique_ptr<Trickler>> ts;
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPerAddress + (a == 0 ? kOver : 0); ++i) {
      auto t = std::make_unique<Trickler>();
      ASSERT_TRUE(t->Open(port_, "127.0.0." + std::to_string(a + 2))) << a << " " << i;
      for (unsigned char b : {0x16, 0x03, 0x01, 0x02, 0x00}) t->Send(b);
      ts.push_back(std::move(t));
    }
  const auto opened = std::chrono::steady_clock::now();

  // The first address's connections past its share were turned away at once, well before
  // any time limit (checked before the registration, whose own time on a slow or sanitized
  // build is not what is measured here).
  const size_t firstGroup = kPerAddress + kOver;
  while (CountClosed(ts, 0, firstGroup) < kPerAddress + kOver - kPerPeer &&
         std::chrono::steady_clock::now() - opened < std::chrono::seconds(kHeaderSeconds - 1))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(CountClosed(ts, 0, firstGroup), kPerAddress + kOver - kPerPeer);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(kHeaderSeconds - 1));

  // A real agent registers while the others trickle.
  MakePipe();
  Register();

  // Trickling on (never idle), every connection is cut off at its header time limit.
  int closed = 0;
  while ((closed = CountClosed(ts, 0, ts.size())) < static_cast<int>(ts.size()) &&
         std::chrono::steady_clock::now() - opened < std::chrono::seconds(kHeaderSeconds + 20)) {
    for (auto& t : ts) t->Send(0x41);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(closed, static_cast<int>(ts.size()));
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("closed a connection from 127.0.0.3: request headers not complete within 5 s"),
            std::string::npos) << text.substr(0, 2000);

  // And the server still serves.
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
}

}  // namespace
