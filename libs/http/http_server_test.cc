// The listener end to end on loopback, with a plain socket client (http_client_test_util.h).
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/status.h"
#include "libs/http/http_client_test_util.h"
#include "libs/http/qvhttp32.h"

namespace fs = std::filesystem;

namespace {

// Drives the listener over real loopback sockets and checks what a client and the listener's owner
// can observe: reply codes, bodies, types, new connections and status returns. The fixture builds
// a fresh folder, creates a listener on it, turns packages on, starts it on a port the system
// picks and hands that port to a test client; teardown releases the listener before deleting the
// folder. Lifecycle and option calls go through the ordinal table, cast back to the exact type of
// their entry, while the handler and port calls are direct. Tests that use threads share stack
// variables with them, so they join before those go away.
template <typename Fn>
Fn Ordinal(int n) {
  return reinterpret_cast<Fn>(qvhttp32_GetOrdinals()[n]);
}

int32_t Create(void** h, const std::string& folder, uint32_t threads = 2) {
  return Ordinal<QvHttpCreateFn>(QVHTTP_ORDINAL_CREATE)(h, nullptr, nullptr, 0, folder.c_str(), 0,
                                                        0, threads);
}
// Five connections at most, which the slot tests below count on. The limit may not be lower than
// the thread count, so a listener created with more than five threads would be refused here.
int32_t Start(void* h, int port, const char* addr = "127.0.0.1") {
  return Ordinal<QvHttpStartFn>(QVHTTP_ORDINAL_START)(h, 2, 1, 0, addr, port, 5, 0);
}
int32_t Stop(void* h) { return Ordinal<QvHttpStopFn>(QVHTTP_ORDINAL_STOP)(h); }
int32_t Release(void* h) { return Ordinal<QvHttpReleaseFn>(QVHTTP_ORDINAL_RELEASE)(h); }
// The size is a parameter so that a test can pass a wrong one; the value itself is always four
// bytes.
int32_t SetOption(void* h, uint32_t option, uint32_t value, uint32_t size = 4) {
  return Ordinal<QvHttpSetOptionFn>(QVHTTP_ORDINAL_SET_OPTION)(h, option, &value, size);
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next request can ask for it.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

using httptest::Client;
using httptest::Reply;

// A package handler that notes what it was given and returns a preset result: zero or more is
// answered 200, a negative one 403. The test thread touches the plain members between requests,
// since the reply arrives after the handler has returned.
struct Recorder {
  int32_t result = 0;
  std::atomic<int> calls{0};
  std::string last;
  static int32_t Handle(void* ctx, const uint8_t* data, size_t n) {
    auto* self = static_cast<Recorder*>(ctx);
    // The bytes are copied with their length, because a package may contain NUL and the buffer
    // belongs to the caller.
    self->last.assign(reinterpret_cast<const char*>(data), n);
    self->calls++;
    return self->result;
  }
};

class HttpListener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep runs in parallel, or the leftovers of an earlier run,
    // out of each other's way.
    dir_ = fs::temp_directory_path() / ("kst-http-" + std::to_string(rd()) + std::to_string(rd()));
    docs_ = dir_ / "AgentDB" / "Log";
    fs::create_directories(docs_ / "sub");
    WriteFile(docs_ / "default.htm", "<html>log</html>");
    WriteFile(docs_ / "a.txt", "alpha");
    // The length is given because the data holds a NUL: one byte, "PNG", then 0 and 1 make 6. The
    // upper-case extension checks that the type lookup ignores case.
    WriteFile(docs_ / "pic.PNG", std::string("\x89PNG\0\1", 6));
    WriteFile(docs_ / "blob", "raw");
    WriteFile(docs_ / "sub" / "s.css", "b{}");
    // Lies two levels above the served folder, so its text in any reply means that a path got out.
    WriteFile(dir_ / "secret.txt", "SECRET");
#ifndef _WIN32
    // Symbolic links need a privilege on Windows: the link cases are POSIX only.
    fs::create_symlink(dir_ / "secret.txt", docs_ / "leak.txt");  // absolute, leaves the folder
    // Relative to the link's own folder, this leads to "Log/secret.txt", not to the file above.
    fs::create_symlink("../secret.txt", docs_ / "sub" / "up.txt");
    fs::create_symlink("a.txt", docs_ / "inner.txt");  // stays inside: served
#endif
    ASSERT_EQ(Create(&h_, docs_.string()), KST_OK);
    ASSERT_EQ(SetOption(h_, QVHTTP_OPT_ACCEPT_PACKAGES, 1), KST_OK);
    // Port 0 lets the system choose a free one, so it has to be read back before a client can
    // connect.
    ASSERT_EQ(Start(h_, 0), KST_OK);
    ASSERT_EQ(qvhttp_GetBoundPort(h_, &port_), KST_OK);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // A test that releases the listener itself must set h_ to null, or it would be released twice.
    if (h_ != nullptr) {
      EXPECT_EQ(Release(h_), KST_OK);
    }
    // With an error code the removal does not throw, so a leftover file cannot fail a test that
    // passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_, docs_;
  void* h_ = nullptr;
  uint16_t port_ = 0;
  Client client_;
};

TEST_F(HttpListener, ServesFilesOfTheFolderWithTheirTypes) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<html>log</html>", "text/html"},
      {"/default.htm?x=1", "<html>log</html>", "text/html"},
      {"/a.txt", "alpha", "text/plain"},
      {"/%61.txt", "alpha", "text/plain"},
#ifndef _WIN32
      {"/inner.txt", "alpha", "text/plain"},
#endif
      {"/sub/s.css", "b{}", "text/css"},
      {"/blob", "raw", "application/octet-stream"},
  };
  // One client serves the whole table. The targets also cover a query, which is cut off before the
  // lookup, and an escape: "%61" is "a", so "/%61.txt" finds a.txt.
  for (const Case& c : cases) {
    Reply r = client_.Send(port_, "GET", c.target);
    EXPECT_EQ(r.ok, true) << c.target;
    EXPECT_EQ(r.code, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.type, c.type) << c.target;
  }
  Reply png = client_.Send(port_, "GET", "/pic.PNG");
  EXPECT_EQ(png.type, "image/png");
  EXPECT_EQ(png.body, std::string("\x89PNG\0\1", 6));  // binary, NUL included
}

TEST_F(HttpListener, NeverServesOutsideTheFolderNorDirectories) {
  struct Case {
    const char* target;
    long code;
  } cases[] = {
      {"/../secret.txt", 404},       {"/%2e%2e/secret.txt", 404}, {"/sub/../../secret.txt", 404},
      {"/..%2fsecret.txt", 404},     {"/..%5csecret.txt", 404},   {"/leak.txt", 404},
      {"/sub/up.txt", 404},          {"/sub", 404},               {"/sub/", 404},  // links or not
      {"/a.txt%00.png", 404},        {"/missing.txt", 404},       {"/%zz", 400},
  };
  // A well-formed target that leads nowhere allowed gets 404, the same as a missing file, so the
  // reply does not tell them apart. An escape that is not hexadecimal, "%zz", gets 400.
  for (const Case& c : cases) {
    Reply r = client_.Send(port_, "GET", c.target);
    EXPECT_EQ(r.ok, true) << c.target;
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
  }
  fs::remove(docs_ / "default.htm");
  EXPECT_EQ(client_.Send(port_, "GET", "/").code, 404);  // no listing of the folder
}

TEST_F(HttpListener, StreamsALargeFileWhole) {
  // 3 MiB and 17 bytes: not a multiple of a power-of-two block, so the last read is a short one.
  // Sent in blocks of 32 KiB, it takes 96 full ones and one of 17 bytes.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  WriteFile(docs_ / "big.bin", big);
  Reply r = client_.Send(port_, "GET", "/big.bin");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body.size(), big.size());
  // Compared as a bool so that a mismatch does not print both strings of 3 MiB.
  EXPECT_TRUE(r.body == big);
}

TEST_F(HttpListener, KeepsTheConnectionAliveAcrossRequests) {
  EXPECT_EQ(client_.Send(port_, "GET", "/a.txt").connects, 1);
  // An error reply with its length declared leaves the connection usable: connects is 0 here and
  // for the request after it.
  Reply missing = client_.Send(port_, "GET", "/missing");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.connects, 0);
  Reply again = client_.Send(port_, "GET", "/a.txt");
  EXPECT_EQ(again.body, "alpha");
  EXPECT_EQ(again.connects, 0);
}

// A request head larger than the connection's memory ends before the dispatcher sees it; the
// per-request record made for it must still be freed (the sanitizer build checks for leaks).
TEST_F(HttpListener, RefusesAnOversizeRequestHeadAndGoesOn) {
  Client big;
  big.extraHeader = "X-Filler: " + std::string(64 * 1024, 'f');
  Reply r = big.Send(port_, "GET", "/a.txt");
  // Both outcomes are right: the listener may answer and close while the client is still sending,
  // and then the client may see a broken connection instead of the reply.
  EXPECT_TRUE(!r.ok || r.code >= 400) << r.code;
  EXPECT_EQ(client_.Send(port_, "GET", "/a.txt").body, "alpha");
}

TEST_F(HttpListener, HeadGivesTheLengthWithoutTheBody) {
  Reply r = client_.Send(port_, "HEAD", "/a.txt");
  EXPECT_EQ(r.ok, true);
  EXPECT_EQ(r.code, 200);
  // The length is that of the body a GET would bring, "alpha", though none is sent.
  EXPECT_EQ(r.length, 5);
  EXPECT_EQ(r.type, "text/plain");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpListener, HandsPingPackagesToTheHandler) {
  Recorder rec;
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", "pkg").code, 503);  // no handler yet
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, &Recorder::Handle, &rec), KST_OK);

  // Seven bytes with a NUL in the middle; without the length the string would end at "sig".
  std::string pkg("sig\0ned", 7);
  Reply ok = client_.Send(port_, "POST", "/ping", pkg);
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(rec.last, pkg);

  rec.result = KST_SP_E_IDENTITY;
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", "forged").code, 403);
  EXPECT_EQ(rec.last, "forged");

  rec.result = 0;
  // The limit is inclusive: a body of exactly this size passes and one byte more is refused.
  std::string full(QVHTTP_DEFAULT_MAX_PACKAGE, 'p');
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", full).code, 200);
  EXPECT_EQ(rec.last.size(), full.size());
  const int before = rec.calls.load();
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", full + "x").code, 413);
  // A chunked body declares no total, so the listener learns that it is too large while reading
  // it, not from the headers.
  EXPECT_EQ(client_.Send(port_, "POST-CHUNKED", "/ping", full + "x").code, 413);
  EXPECT_EQ(rec.calls.load(), before);  // oversize bodies never reach the handler

  // The new limit applies to a running listener, from the next request on.
  ASSERT_EQ(SetOption(h_, QVHTTP_OPT_MAX_PACKAGE_SIZE, 4), KST_OK);
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", "12345").code, 413);
  EXPECT_EQ(client_.Send(port_, "POST-CHUNKED", "/ping", "1234").code, 200);
  // The test client's chunked mode keeps the length of the body but sends "z" for its bytes, so
  // "1234" arrives as "zzzz".
  EXPECT_EQ(rec.last, "zzzz");

  // A POST is judged by its path and gets 404 elsewhere, while other methods than GET, HEAD and
  // POST get 405 whatever the path.
  EXPECT_EQ(client_.Send(port_, "POST", "/a.txt", "x").code, 404);
  EXPECT_EQ(client_.Send(port_, "PUT", "/ping", "x").code, 405);
  EXPECT_EQ(client_.Send(port_, "DELETE", "/a.txt").code, 405);
  ASSERT_EQ(SetOption(h_, QVHTTP_OPT_ACCEPT_PACKAGES, 0), KST_OK);
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", "x").code, 404);
  // Since the count was taken, just the four-byte chunked body got through; the refusals above
  // never called the handler.
  EXPECT_EQ(rec.calls.load(), before + 1);
}

TEST_F(HttpListener, RemovingTheHandlerWaitsForARunningCall) {
  // A handler that reports it was entered and then stays inside until released, which holds a call
  // open for as long as the test needs.
  struct Gate {
    std::atomic<bool> inside{false}, release{false};
    static int32_t Handle(void* ctx, const uint8_t*, size_t) {
      auto* g = static_cast<Gate*>(ctx);
      g->inside = true;
      while (!g->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
  } gate;
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, &Gate::Handle, &gate), KST_OK);
  long code = 0;
  // Uses a client of its own, as client_ belongs to the test thread. The plain variable code may
  // be read once this thread is joined.
  std::thread poster([&] { code = Client().Send(port_, "POST", "/ping", "p").code; });
  while (!gate.inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(qvhttp_SetPackageHandler(h_, nullptr, nullptr), KST_OK);
    removed = true;
  });
  // Gives a removal that does not wait time to return and set the flag; one that waits is still
  // blocked after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  gate.release = true;
  remover.join();
  poster.join();
  EXPECT_TRUE(removed.load());
  // The call that was running is answered normally; the removal takes effect for the next request,
  // which gets 503.
  EXPECT_EQ(code, 200);
  EXPECT_EQ(client_.Send(port_, "POST", "/ping", "p").code, 503);
}

TEST_F(HttpListener, StartStopAndPortRules) {
  EXPECT_EQ(Start(h_, port_), KST_E_EXISTS);  // already running
  EXPECT_EQ(client_.Send(port_, "GET", "/a.txt").code, 200);

  void* other = nullptr;
  ASSERT_EQ(Create(&other, docs_.string(), 1), KST_OK);
  EXPECT_LT(Start(other, port_), 0);  // port in use
  // Starts as 7 so that the 0 below proves the call clears its output even when it fails.
  uint16_t none = 7;
  EXPECT_LT(qvhttp_GetBoundPort(other, &none), 0);
  EXPECT_EQ(none, 0);

  EXPECT_EQ(Stop(h_), KST_OK);
  // A new client, so that the result depends on a new connection and not on one that was open
  // before the stop.
  EXPECT_NE(Client().Send(port_, "GET", "/a.txt").ok, true);
  EXPECT_EQ(Stop(h_), KST_OK);  // stopping a stopped listener is harmless
  ASSERT_EQ(Start(h_, port_), KST_OK);  // same port again
  EXPECT_EQ(Client().Send(port_, "GET", "/a.txt").body, "alpha");

  // Release stops first: the port is free for the other listener afterwards.
  EXPECT_EQ(Release(h_), KST_OK);
  // Tells TearDown that there is nothing left to release.
  h_ = nullptr;
  ASSERT_EQ(Start(other, port_), KST_OK);
  EXPECT_EQ(Client().Send(port_, "GET", "/a.txt").body, "alpha");
  EXPECT_EQ(Release(other), KST_OK);
}

TEST_F(HttpListener, BindsTheAddressItIsGiven) {
  void* other = nullptr;
  ASSERT_EQ(Create(&other, docs_.string(), 1), KST_OK);
  // Not every system has this address configured on loopback, so a failed start skips the test.
  if (Start(other, 0, "127.0.0.2") != KST_OK) {
    Release(other);
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  uint16_t port = 0;
  ASSERT_EQ(qvhttp_GetBoundPort(other, &port), KST_OK);
  EXPECT_EQ(Client().Send(port, "GET", "/a.txt", "", "127.0.0.2").body, "alpha");
  // The same port on another loopback address must not answer: the listener is bound to one
  // address, not to all.
  EXPECT_NE(Client().Send(port, "GET", "/a.txt", "", "127.0.0.1").ok, true);
  EXPECT_EQ(Release(other), KST_OK);
}

// A client that POSTs a chunked body to "/ping" from its own loopback address, one byte every
// 200 ms, for at most 10 s or until told to finish.
class Trickler {
 public:
  // The thread starts during construction. The flag is shared by pointer and must outlive this
  // object.
  Trickler(uint16_t port, const std::string& from, std::atomic<bool>* finish)
      : finish_(finish), thread_([this, port, from] { Run(port, from); }) {}
  // Waits for the thread, so unless the flag is set or the listener hangs up, destruction can take
  // the rest of the 10 s.
  ~Trickler() { thread_.join(); }
  int Sent() const { return sent_.load(); }
  bool Ended() const { return ended_.load(); }

 private:
  void Run(uint16_t port, const std::string& from) {
    using namespace httptest;
    Socket s = Connect("127.0.0.1", port, from);
    std::string head = std::string("POST ") + QVHTTP_PING_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    bool open = s != kNoSocket && SendAll(s, head);
    char buf[4096];
    // One byte every 200 ms; the wait watches for the listener ending the connection.
    while (open && !finish_->load() && sent_.load() < 50) {
      // select overwrites the set, and on some systems the time-out too, so both are built anew on
      // each pass.
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(s, &rd);
      timeval tv{0, 200000};
      if (select(static_cast<int>(s) + 1, &rd, nullptr, nullptr, &tv) > 0) {
        open = false;  // an answer before the body's end, or the end of the connection
        break;
      }
      // One chunk: size 1, the byte "x", and the line ends around it. Six bytes on the wire count
      // as one sent.
      open = SendAll(s, "1\r\nx\r\n");
      if (open) sent_++;
    }
    // The zero-size chunk and the blank line end the body, so the request is complete and an
    // answer is due.
    if (open && SendAll(s, "0\r\n\r\n")) {
      while (recv(s, buf, sizeof buf, 0) > 0) {
        // "HTTP/1.1 200" is exactly 12 characters. Leaving here matters because a kept connection
        // does not end after the answer.
        if (std::string_view(buf, 12).find(" 200") != std::string_view::npos) break;
      }
    }
    if (s != kNoSocket) CloseSocket(s);
    // Set after the socket is closed, so a true value means that this client no longer holds its
    // connection.
    ended_ = true;
  }
  std::atomic<bool>* finish_;
  std::atomic<int> sent_{0};
  std::atomic<bool> ended_{false};
  // Declared last, since members are initialised in this order and the thread uses the ones above
  // at once.
  std::thread thread_;
};

// Polls every 20 ms and once more at the end, so ms = 0 still checks once. Time spent in the
// predicate is not counted: with a slow one the wait is longer than ms.
template <typename Pred>
bool WaitFor(Pred pred, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

using httptest::CanSendFrom;

// Slow clients used to fill the listener's five slots for as long as they liked (each byte
// reset the idle time-out), so the server's pings could not get in. Eight of them, from
// eight addresses, so that the per-peer limit plays no part.
TEST_F(HttpListener, SlowClientsLoseTheirSlotsAtTheRequestTimeLimit) {
  if (!CanSendFrom("127.0.0.9")) GTEST_SKIP() << "loopback addresses other than 127.0.0.1 cannot be used here";
  Recorder rec;
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, &Recorder::Handle, &rec), KST_OK);
  ASSERT_EQ(SetOption(h_, QVHTTP_OPT_REQUEST_SECONDS, 1), KST_OK);
  // Declared before the clients so that it is destroyed after them; their threads read it until
  // they are joined.
  std::atomic<bool> finish{false};
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 2; i <= 9; ++i)
    slow.push_back(std::make_unique<Trickler>(port_, "127.0.0." + std::to_string(i), &finish));
  // Eight clients for five slots: those refused end at once, the others must have sent two bytes.
  // Only then are the slots known to be taken by clients that are really trickling.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& t : slow) if (t->Sent() < 2 && !t->Ended()) return false;
    return true;
  }, 5000));
  // Each attempt opens a new connection, since one refused for lack of a slot is closed and cannot
  // be used again.
  bool pinged = WaitFor([&] { return Client().Send(port_, "POST", QVHTTP_PING_PATH, "ping").code == 200; }, 6000);
  // Set before the checks, so that the threads wind down whatever the results are.
  finish = true;
  EXPECT_TRUE(pinged);
  for (auto& t : slow) {
    EXPECT_TRUE(WaitFor([&] { return t->Ended(); }, 3000));
    // Fewer than 50 bytes means that the client did not simply run to its own 10 s limit.
    EXPECT_LT(t->Sent(), 50);
  }
  slow.clear();
  // The handler points at rec on this stack, while the listener lives until TearDown; removing it
  // first keeps the listener from calling into a dead object.
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, nullptr, nullptr), KST_OK);
}

// Of the five slots one address holds three at most, leaving two for everyone else.
TEST_F(HttpListener, OnePeerLeavesTwoSlotsFree) {
  if (!CanSendFrom("127.0.0.2")) GTEST_SKIP() << "loopback addresses other than 127.0.0.1 cannot be used here";
  Recorder rec;
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, &Recorder::Handle, &rec), KST_OK);
  std::atomic<bool> finish{false};
  std::vector<std::unique_ptr<Trickler>> slow;
  // All from one address: with five slots and two kept back, three get in and two are closed on
  // arrival.
  for (int i = 0; i < 5; ++i) slow.push_back(std::make_unique<Trickler>(port_, "127.0.0.2", &finish));
  auto ended = [&] {
    int n = 0;
    for (auto& t : slow) n += t->Ended() ? 1 : 0;
    return n;
  };
  bool refused = WaitFor([&] { return ended() >= 2; }, 3000);
  EXPECT_TRUE(refused) << "every connection of one peer was taken";
  // Sent from another address, so it can use one of the two slots kept free while the three still
  // hold theirs.
  EXPECT_EQ(Client().Send(port_, "POST", QVHTTP_PING_PATH, "ping").code, 200);
  // Exactly two: the three accepted clients must not have been cut to make room for the ping.
  EXPECT_EQ(ended(), 2);
  finish = true;  // the three that got in end their bodies and are answered
  slow.clear();
  ASSERT_EQ(qvhttp_SetPackageHandler(h_, nullptr, nullptr), KST_OK);
}

TEST(HttpListenerArgs, RefusesWhatItDoesNotDefine) {
  auto create = Ordinal<QvHttpCreateFn>(QVHTTP_ORDINAL_CREATE);
  auto start = Ordinal<QvHttpStartFn>(QVHTTP_ORDINAL_START);
  // Ordinals count from 1, so entry 0 is empty.
  EXPECT_EQ(qvhttp32_GetOrdinals()[0], nullptr);
  std::string longFolder(260, 'd');
  // Each row breaks one argument of a valid call, 0 and 17 threads being just outside the range of
  // 1 to 16.
  struct CreateCase {
    const char* folder;
    uint32_t flags, r1, r2, threads;
  } creates[] = {
      {nullptr, 0, 0, 0, 2}, {"", 0, 0, 0, 2},          {"/d", 1, 0, 0, 2},
      {"/d", 0, 1, 0, 2},    {"/d", 0, 0, 1, 2},        {"/d", 0, 0, 0, 0},
      {"/d", 0, 0, 0, 17},   {longFolder.c_str(), 0, 0, 0, 2},
  };
  for (const CreateCase& c : creates) {
    // A marker that is never followed as a pointer; it shows whether a failed call wrote to the
    // handle.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(create(&h, nullptr, nullptr, c.flags, c.folder, c.r1, c.r2, c.threads),
              KST_E_INVALID_ARG);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));  // untouched on failure
  }
  EXPECT_EQ(create(nullptr, nullptr, nullptr, 0, "/d", 0, 0, 2), KST_E_INVALID_ARG);

  void* h = nullptr;
  // Creating does not look for the folder, so a missing one is no error here.
  ASSERT_EQ(create(&h, nullptr, nullptr, 0, "/nonexistent-folder", 0, 0, 2), KST_OK);
  // Each row departs from a valid call in one value. "127.1" is refused because four parts are
  // required, and a limit of 1 connection because the listener has 2 threads.
  struct StartCase {
    int32_t family, type, proto;
    const char* addr;
    int32_t port, maxConn;
    uint32_t flags;
  } starts[] = {
      {10, 1, 0, "127.0.0.1", 0, 5, 0}, {2, 2, 0, "127.0.0.1", 0, 5, 0},
      {2, 1, 17, "127.0.0.1", 0, 5, 0}, {2, 1, 0, "localhost", 0, 5, 0},
      {2, 1, 0, "127.1", 0, 5, 0},      {2, 1, 0, nullptr, 0, 5, 0},
      {2, 1, 0, "127.0.0.1", -1, 5, 0}, {2, 1, 0, "127.0.0.1", 65536, 5, 0},
      {2, 1, 0, "127.0.0.1", 0, 1, 0},  {2, 1, 0, "127.0.0.1", 0, 5, 1},
  };
  for (const StartCase& s : starts) {
    // All of these are refused before anything is started, so one handle serves every row. The
    // address is replaced in the message because streaming a null character pointer is undefined.
    EXPECT_EQ(start(h, s.family, s.type, s.proto, s.addr, s.port, s.maxConn, s.flags),
              KST_E_INVALID_ARG)
        << s.family << " " << s.type << " " << (s.addr ? s.addr : "null") << " " << s.port;
  }
  EXPECT_EQ(SetOption(h, QVHTTP_OPT_ACCEPT_PACKAGES, 1), KST_OK);
  EXPECT_EQ(SetOption(h, QVHTTP_OPT_ACCEPT_PACKAGES, 2), KST_E_INVALID_ARG);
  EXPECT_EQ(SetOption(h, QVHTTP_OPT_ACCEPT_PACKAGES, 1, 8), KST_E_INVALID_ARG);
  EXPECT_EQ(SetOption(h, QVHTTP_OPT_MAX_PACKAGE_SIZE, 0), KST_E_INVALID_ARG);
  EXPECT_EQ(SetOption(h, QVHTTP_OPT_MAX_PACKAGE_SIZE, QVHTTP_LIMIT_MAX_PACKAGE + 1), KST_E_INVALID_ARG);
  EXPECT_EQ(SetOption(h, 99, 1), KST_E_INVALID_ARG);
  // Called directly, since the helper always passes the address of a real value.
  EXPECT_EQ(Ordinal<QvHttpSetOptionFn>(QVHTTP_ORDINAL_SET_OPTION)(h, 3, nullptr, 4),
            KST_E_INVALID_ARG);
  EXPECT_EQ(start(nullptr, 2, 1, 0, "127.0.0.1", 0, 5, 0), KST_E_INVALID_ARG);  // create failed
  EXPECT_EQ(Stop(nullptr), KST_E_INVALID_ARG);
  EXPECT_EQ(Release(nullptr), KST_E_INVALID_ARG);
  // Releasing a listener that was never started is valid and frees it.
  EXPECT_EQ(Release(h), KST_OK);
}

}  // namespace
