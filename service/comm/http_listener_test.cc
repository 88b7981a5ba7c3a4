/*
 * Exercises the wake-up listener's create, start, stop, restart and shut-down, first against a
 * fake ordinal table that records its calls and last against the real library on loopback. A
 * typical test installs the fake with UseFake, writes a SiteInfo.ini, calls the http_ functions
 * and compares the recorded ordinals and arguments. The fakes share file-level state, the call
 * list and the results they are to return, which UseFake resets. The started flag, the port and
 * the shut-down mark are globals too, so SetUp and TearDown bring them back to a stopped, released
 * state between tests.
 */
#include "service/comm/http_listener.h"

#include "service/comm/comm_test_env.h"
#include "service/comm/free_port_test_util.h"

namespace {

// ---- A stand-in listener library that records its calls -------------------------------------
struct Call {
  // Index of the called function in kFakeTable: 1 create, 2 start, 3 release, 4 stop, 5 set
  // option.
  int nOrdinal;
  void* h;
  std::string text;  // document folder or address
  // The meaning depends on the ordinal. Create fills a with the flags, b and c with its two middle
  // numbers and e with the threads; start fills a to f in argument order; set option uses a for
  // the option, b for the value and c for its size.
  int32_t a = 0, b = 0, c = 0, port = 0, e = 0, f = 0;
};
std::vector<Call> g_calls;
// Read at the time of each call, so a test can change one between two calls; a negative value
// means failure.
int32_t g_createResult = 0, g_startResult = 0, g_stopResult = 0;
// Only its address matters: it serves as the listener handle and is never read.
int g_fakeObject;

extern "C" {
int32_t FakeCreate(void** ph, void*, void*, uint32_t flags, const char* doc, uint32_t r1, uint32_t r2,
                   uint32_t threads) {
  g_calls.push_back({1, nullptr, doc, int32_t(flags), int32_t(r1), int32_t(r2), 0, int32_t(threads)});
  // A failed create leaves the caller's handle untouched, so http_Create's null stays null.
  if (g_createResult >= 0) *ph = &g_fakeObject;
  return g_createResult;
}
int32_t FakeStart(void* h, int32_t fam, int32_t type, int32_t proto, const char* addr, int32_t port,
                  int32_t maxConn, uint32_t flags) {
  g_calls.push_back({2, h, addr, fam, type, proto, port, maxConn, int32_t(flags)});
  return g_startResult;
}
int32_t FakeRelease(void* h) {
  g_calls.push_back({3, h, ""});
  return 0;
}
int32_t FakeStop(void* h) {
  g_calls.push_back({4, h, ""});
  return g_stopResult;
}
int32_t FakeSetOption(void* h, uint32_t opt, const void* v, uint32_t size) {
  // Reads the value as four bytes, which fits the uint32_t that http_Create passes.
  g_calls.push_back({5, h, "", int32_t(opt), *static_cast<const int32_t*>(v), int32_t(size)});
  return 0;
}
}

// The position is the ordinal, so the order here must match the QVHTTP_ORDINAL_ constants; slot 0
// is unused.
const QvHttpProc kFakeTable[QVHTTP_ORDINAL_COUNT] = {
    nullptr, reinterpret_cast<QvHttpProc>(FakeCreate), reinterpret_cast<QvHttpProc>(FakeStart),
    reinterpret_cast<QvHttpProc>(FakeRelease), reinterpret_cast<QvHttpProc>(FakeStop),
    reinterpret_cast<QvHttpProc>(FakeSetOption)};

class HttpListenerTest : public CommTestEnv {
 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    // A flag left at 1 by an earlier test would make http_Start return KST_E_FAIL without calling
    // anything.
    g_bHttpStarted = 0;
    g_nHttpPort = 0;
  }
  void TearDown() override {
    // Both calls must come before the table is reset, or the address of g_fakeObject would go to
    // the real library. The release also lifts the shut-down mark, which would otherwise block
    // starts.
    http_StopForShutdown();
    http_Release();
    http_SetOrdinalsForTest(nullptr);
    CommTestEnv::TearDown();
  }
  void UseFake() {
    g_calls.clear();
    g_createResult = g_startResult = g_stopResult = 0;
    http_SetOrdinalsForTest(kFakeTable);
  }
  // A site file; portLine is the server section's port line or empty for none.
  void WriteSite(const std::string& portLine, bool withSite = true) {
    // Without the site entries the port line still stands under [Srv1], but nothing leads to that
    // section. Address and HttpsPort give ListenAddress a route to look up, which is why starts
    // bind 127.0.0.1.
    std::string s = "[SiteInfo]\nVersion=3\n";
    if (withSite) s += "DefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n";
    s += "[Srv1]\nAddress=127.0.0.1\nHttpsPort=8443\n" + portLine + "\n";
    WriteFile("SiteInfo.ini", s);
  }
  std::vector<int> Ordinals() const {
    std::vector<int> out;
    for (const Call& c : g_calls) out.push_back(c.nOrdinal);
    return out;
  }
  std::vector<int32_t> StartPorts() const {
    std::vector<int32_t> out;
    for (const Call& c : g_calls)
      if (c.nOrdinal == 2) out.push_back(c.port);
    return out;
  }
};

TEST_F(HttpListenerTest, CreateAndStartCallTheOrdinalsAsFixed) {
  UseFake();
  WriteSite("AgentHttpPort=9123");
  http_Create();
  ASSERT_EQ(hHttpServer, &g_fakeObject);
  ASSERT_EQ(http_Start(), KST_OK);
  // Create, set option, start, in that order; the indexes below rely on it.
  ASSERT_EQ(g_calls.size(), 3u);
  const Call& create = g_calls[0];
  EXPECT_EQ(create.text, Path("AgentDB/Http"));  // never the log folder
  EXPECT_EQ(create.a, 0);
  EXPECT_EQ(create.port, 0);
  EXPECT_EQ(create.e, 2);  // serving threads
  const Call& opt = g_calls[1];
  EXPECT_EQ(opt.nOrdinal, 5);
  EXPECT_EQ(opt.a, int32_t(QVHTTP_OPT_ACCEPT_PACKAGES));
  EXPECT_EQ(opt.b, 1);
  EXPECT_EQ(opt.c, 4);
  const Call& start = g_calls[2];
  EXPECT_EQ(start.h, &g_fakeObject);
  EXPECT_EQ(start.text, "127.0.0.1");
  EXPECT_EQ((std::vector<int32_t>{start.a, start.b, start.c, start.port, start.e, start.f}),
            (std::vector<int32_t>{2, 1, 0, 9123, 5, 0}));
  EXPECT_EQ(g_bHttpStarted.load(), 1);
  EXPECT_EQ(g_nHttpPort.load(), 9123);
}

// The listener binds where the server can reach it: the address used toward the master
// server, all addresses when that is unknown, or what Agent.ini names.
TEST_F(HttpListenerTest, BindsTheAddressTowardTheServerOrTheSetting) {
  // Without HttpsPort the port reads as 0, so no route is looked up and all addresses are used. In
  // the last case the setting wins before the site file is consulted for an address.
  struct Case {
    const char* what;
    std::string agentIni, site, address;
  } cases[] = {
      {"toward the server", "", "Address=127.0.0.1\nHttpsPort=8443\n", "127.0.0.1"},
      {"route unknown", "", "Address=127.0.0.1\n", "0.0.0.0"},
      {"all addresses by setting", "[Network]\nAgentHttpAddress=0.0.0.0\n", "Address=127.0.0.1\nHttpsPort=8443\n", "0.0.0.0"},
      {"an address by setting", "[Network]\nAgentHttpAddress=127.0.0.3\n", "", "127.0.0.3"},
  };
  for (const Case& c : cases) {
    UseFake();
    WriteFile("Agent.ini", c.agentIni);
    WriteFile("SiteInfo.ini", "[SiteInfo]\nDefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n[Srv1]\n" + c.site);
    http_Create();
    ASSERT_EQ(http_Start(), KST_OK) << c.what;
    ASSERT_EQ(g_calls.size(), 3u) << c.what;
    EXPECT_EQ(g_calls[2].text, c.address) << c.what;
    EXPECT_EQ(http_Stop(), KST_OK);
    // Drops the handle, so that the next case creates its own listener.
    http_Release();
  }
}

TEST_F(HttpListenerTest, PortFromTheSiteFile) {
  UseFake();
  http_Create();
  struct Case {
    const char* name;
    std::string portLine;
    bool withSite;
    KstStatus want;
    std::vector<int32_t> ports;
  };
  // A missing line gets 8081 from the look-up itself, while 0 and -4 come back as they stand and
  // are turned into 8081 by the start.
  const Case cases[] = {
      {"missing port", "", true, KST_OK, {8081}},
      {"zero port", "AgentHttpPort=0", true, KST_OK, {8081}},
      {"negative port", "AgentHttpPort=-4", true, KST_OK, {8081}},
      {"no site entries", "AgentHttpPort=9000", false, KST_E_FAIL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    // Cleared by hand instead of through http_Stop; otherwise every case after a successful start
    // would be refused as already running.
    g_bHttpStarted = 0;
    WriteSite(c.portLine, c.withSite);
    EXPECT_EQ(http_Start(), c.want);
    EXPECT_EQ(StartPorts(), c.ports);
    EXPECT_EQ(g_bHttpStarted.load(), c.want == KST_OK ? 1 : 0);
  }
}

TEST_F(HttpListenerTest, StartResults) {
  UseFake();
  WriteSite("AgentHttpPort=9100");
  http_Create();
  g_startResult = KST_SP_PENDING;  // "started, completes later" counts as running
  EXPECT_EQ(http_Start(), KST_OK);
  EXPECT_EQ(http_Start(), KST_E_FAIL);  // already runs: nothing is called
  EXPECT_EQ(StartPorts().size(), 1u);
  EXPECT_EQ(http_Stop(), KST_OK);
  EXPECT_EQ(http_Stop(), KST_OK);  // not running: no call
  // One start and one stop: the second call of each added nothing.
  EXPECT_EQ(Ordinals(), (std::vector<int>{1, 5, 2, 4}));

  g_startResult = KST_E_FAIL;  // a failed start leaves the flag clear so a later one tries
  EXPECT_EQ(http_Start(), KST_E_FAIL);
  EXPECT_EQ(g_bHttpStarted.load(), 0);
  g_startResult = 0;
  EXPECT_EQ(http_Start(), KST_OK);
}

TEST_F(HttpListenerTest, RestartOnlyForAnotherPositivePort) {
  UseFake();
  WriteSite("AgentHttpPort=0");
  http_Create();
  ASSERT_EQ(http_Start(), KST_OK);  // on 8081
  g_calls.clear();
  EXPECT_EQ(http_Restart(), KST_OK);  // the 0 is ignored
  WriteSite("AgentHttpPort=8081");
  EXPECT_EQ(http_Restart(), KST_OK);  // same port
  EXPECT_TRUE(g_calls.empty());

  WriteSite("AgentHttpPort=9200");
  EXPECT_EQ(http_Restart(), KST_OK);
  // The stop comes before the start, as the same handle is started again on the new port.
  EXPECT_EQ(Ordinals(), (std::vector<int>{4, 2}));
  EXPECT_EQ(g_nHttpPort.load(), 9200);

  g_calls.clear();  // a refused stop ends the restart with its status
  g_stopResult = KST_E_FAIL;
  WriteSite("AgentHttpPort=9300");
  EXPECT_EQ(http_Restart(), KST_E_FAIL);
  EXPECT_EQ(Ordinals(), std::vector<int>{4});

  g_calls.clear();  // not running: a new port changes nothing
  // http_Stop clears the flag even when the stop call fails, so the refused restart above already
  // left the listener counted as not running.
  EXPECT_EQ(g_bHttpStarted.load(), 0);
  EXPECT_EQ(http_Restart(), KST_OK);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(HttpListenerTest, FailedCreateStillTriesStartAndShutDownSkipsTheHandle) {
  UseFake();
  g_createResult = KST_E_FAIL;
  WriteSite("AgentHttpPort=9100");
  http_Create();
  EXPECT_EQ(hHttpServer, nullptr);
  EXPECT_EQ(Ordinals(), std::vector<int>{1});  // no option without an object
  g_startResult = KST_E_INVALID_ARG;
  // http_Start does not look at the handle: the call goes out with null, and the library's own
  // error is folded into KST_E_FAIL.
  EXPECT_EQ(http_Start(), KST_E_FAIL);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].h, nullptr);
  g_calls.clear();
  http_StopForShutdown();
  http_Release();
  // With a null handle, neither the stop nor the release reaches the library.
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(HttpListenerTest, ShutDownStopsWhetherOrNotItRan) {
  UseFake();
  http_Create();
  g_calls.clear();
  http_StopForShutdown();
  http_Release();
  // Stop goes before release, even though http_Start was never called.
  EXPECT_EQ(Ordinals(), (std::vector<int>{4, 3}));
  EXPECT_EQ(hHttpServer, nullptr);
}

TEST_F(HttpListenerTest, NothingStartsTheListenerAfterTheShutDown) {
  UseFake();
  WriteSite("AgentHttpPort=8090");
  http_Create();
  ASSERT_EQ(http_Start(), KST_OK);
  http_StopForShutdown();
  g_calls.clear();
  // A late enforcement or a new site file from an exchange still ending.
  EXPECT_EQ(http_Start(), KST_E_FAIL);
  WriteSite("AgentHttpPort=8091");
  // Shut-down cleared the started flag, so the restart has nothing to do and reports success
  // without reading the port.
  EXPECT_EQ(http_Restart(), KST_OK);
  EXPECT_TRUE(StartPorts().empty());
  // Once released, the next run's listener starts again.
  http_Release();
  http_Create();
  EXPECT_EQ(http_Start(), KST_OK);
  // The calls were last cleared right after the shut-down, so this single entry also shows that
  // the refused start and the restart made none.
  EXPECT_EQ(StartPorts(), (std::vector<int32_t>{8091}));
}

// ---- The real listener library on loopback ---------------------------------------------------

TEST_F(HttpListenerTest, RealListenerFollowsTheSiteFile) {
  // UseFake is not called here, so the ordinals resolve to the real library. A port that could not
  // be obtained comes back as 0, which the checks below catch.
  const std::vector<int32_t> ports = test_FreePorts(2);
  const int32_t p1 = ports[0], p2 = ports[1];
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  ASSERT_NE(p1, p2);
  WriteSite("AgentHttpPort=" + std::to_string(p1));
  http_Create();
  ASSERT_NE(hHttpServer, nullptr);
  ASSERT_EQ(http_Start(), KST_OK);
  uint16_t bound = 0;
  ASSERT_EQ(qvhttp_GetBoundPort(hHttpServer, &bound), KST_OK);
  EXPECT_EQ(bound, p1);

  WriteSite("AgentHttpPort=" + std::to_string(p2));
  ASSERT_EQ(http_Restart(), KST_OK);
  ASSERT_EQ(qvhttp_GetBoundPort(hHttpServer, &bound), KST_OK);
  EXPECT_EQ(bound, p2);

  EXPECT_EQ(http_Stop(), KST_OK);
  // Asks the library itself, so this proves that the socket is gone and not just that the flag was
  // cleared.
  EXPECT_LT(qvhttp_GetBoundPort(hHttpServer, &bound), 0);
}

}  // namespace
