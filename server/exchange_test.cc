// The secure pipe against a running kstserver on loopback: registration and identity, packages
// both ways with acknowledgement, pinning, tampering, bounds, an unreachable server and the
// server's failure modes.
#include <memory>

#include "libs/spipe/package_test_util.h"
#include "libs/spipe/wire.h"
#include "server/exchange_test_util.h"
#include "server/store.h"

namespace {

std::vector<fs::path> FilesUnder(const fs::path& d) {
  std::vector<fs::path> r;
  if (!fs::exists(d)) return r;
  for (const auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file()) r.push_back(e.path());
  return r;
}

TEST_F(ExchangeTest, RegistersOnFirstContactThenRequiresTheRegisteredKey) {
  StartServer();
  MakePipe();
  // Before registration only an "AgentPubKey" is taken.
  agent_.fill = [](SpkgPackage* p) { return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "Event", 6)); };
  EXPECT_EQ(Exchange(), KST_SP_E_IDENTITY);
  Register();

  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  SrvAgent a;
  ASSERT_EQ(store->GetAgent(guid_, &a), KST_OK);
  EXPECT_EQ(a.publicKey, agentPub_);
  EXPECT_EQ(a.sLastAddress, "127.0.0.1");
  EXPECT_EQ(ReadFile(server_ + "/agents/" + guid_ + "/agpubkey.bin"),
            std::string(agentPub_.begin(), agentPub_.end()));

  // A registered agent's events are kept in the store; nothing of the package stays on disk.
  agent_.fill = [](SpkgPackage* p) {
    return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "Event", 6)) &&
           kst_succeeded(qvSPKG_AddBufferA(p, "evt-data", 8, "e1.evt", SPKG_FILE_EVENT));
  };
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  int64_t n = 0;
  ASSERT_EQ(store->GetReceivedCount(guid_, "Event", &n), KST_OK);
  EXPECT_EQ(n, 1);
  std::vector<SrvEvent> events;
  ASSERT_EQ(store->ListEvents(guid_, &events), KST_OK);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sName, "e1.evt");
  EXPECT_EQ(events[0].data, "evt-data");
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/received").empty());
  EXPECT_TRUE(FilesUnder(server_ + "/spool").empty());

  char ip[260];
  ASSERT_EQ(qvSPIPE_GetLocalIPAddress(pipe_, ip, sizeof ip), KST_OK);
  EXPECT_STREQ(ip, "127.0.0.1");

  // The same GUID with another key: neither its packages nor a new "AgentPubKey" get in.
  kst_ignore(qvSPIPE_Release(pipe_), "tear-down");
  pipe_ = nullptr;
  std::vector<uint8_t> otherPub;
  agentKey_ = NewKeyDer(&otherPub);
  MakePipe();
  EXPECT_EQ(Exchange(), KST_SP_E_IDENTITY);
  agent_.fill = [&](SpkgPackage* p) { return FillPubKey(p, otherPub); };
  EXPECT_EQ(Exchange(), KST_SP_E_IDENTITY);
  ASSERT_EQ(store->GetAgent(guid_, &a), KST_OK);
  EXPECT_EQ(a.publicKey, agentPub_);
  ASSERT_EQ(store->GetReceivedCount(guid_, "Event", &n), KST_OK);
  EXPECT_EQ(n, 1);
}

TEST_F(ExchangeTest, EnrolmentTokenGuardsRegistration) {
  ASSERT_EQ(Verb({"init", server_, "--token", "s3cret"}), 0u);
  StartServer();
  MakePipe();
  agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
  EXPECT_EQ(Exchange(), KST_SP_E_IDENTITY);  // no token in this site list

  // Without the token the body is never stored, not even while it arrives: a large
  // self-signed registration leaves the spool empty all along.
  QrvPrivateKeyPtr key = PrivateKey(agentKey_);
  std::string body = WireBuilder().Info("PackageType", "AgentPubKey").File("pad.bin", std::string(4u << 20, 'p')).Finish(key.get());
  auto headers = AgentHeaders(guid_, agentPub_);
  headers.push_back(std::string(SPW_HDR_TOKEN) + ": wrong");
  size_t spooled = 0;
  EXPECT_EQ(PostRaw(headers, body, [&] { spooled += FilesUnder(server_ + "/spool").size(); }), SPW_HTTP_IDENTITY);
  EXPECT_EQ(spooled, 0u);
  kst_ignore(qvSPIPE_Release(pipe_), "tear-down");
  pipe_ = nullptr;
  MakePipe(SiteText(port_) + "EnrolmentToken=s3cret\n");
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
}

TEST_F(ExchangeTest, ServerPackagesArriveVerifiedAndLeaveTheQueueOnceAcknowledged) {
  StartServer();
  MakePipe();
  Register();
  fs::path site = dir_ / "SiteInfo.ini";
  std::ofstream(site, std::ios::binary) << "[SiteInfo]\r\nVersion=7\r\n";
  ASSERT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--info", "Note=hello", "--file",
                  "SiteInfo.ini=" + site.string()}), 0u);
  ASSERT_EQ(Verb({"send", server_, guid_, "PackageResponse", "--info", "TransactionGUID=none"}), 0u);
  agent_.accept = [](const Received& r) { return r.sType == "PropsResponse"; };  // refuse the second

  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);  // nothing to send: still asks for the queue
  ASSERT_EQ(agent_.received.size(), 2u);
  EXPECT_EQ(agent_.received[0].sType, "PropsResponse");
  EXPECT_EQ(agent_.received[0].Info("Note"), "hello");
  ASSERT_EQ(agent_.received[0].files.size(), 1u);
  EXPECT_EQ(agent_.received[0].files[0].first, "SiteInfo.ini");
  EXPECT_EQ(agent_.received[0].files[0].second, "[SiteInfo]\r\nVersion=7\r\n");
  EXPECT_EQ(agent_.received[1].sType, "PackageResponse");

  // Accepted and refused alike were acknowledged: the queue is empty now.
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  EXPECT_EQ(agent_.received.size(), 2u);
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").empty());
}

TEST_F(ExchangeTest, PackageNotTakenByTheAgentComesAgainAndTheRestMoves) {
  StartServer();
  MakePipe();
  Register();
  ASSERT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--info", "Note=first"}), 0u);
  ASSERT_EQ(Verb({"send", server_, guid_, "PackageResponse", "--info", "Note=behind"}), 0u);
  // The agent's local handling of the first fails: not taken, so not acknowledged.
  agent_.answer = [](const Received& r) {
    return r.sType == "PropsResponse" ? KST_SP_E_NOT_TAKEN : KST_OK;
  };
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 2u);
  EXPECT_EQ(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").size(), 1u);
  agent_.answer = nullptr;
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 3u);
  EXPECT_EQ(agent_.received[2].sType, "PropsResponse");
  EXPECT_EQ(agent_.received[2].Info("Note"), "first");
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").empty());
  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  SrvAgent a;
  ASSERT_EQ(store->GetAgent(guid_, &a), KST_OK);
  EXPECT_EQ(a.nDropped, 0);  // never counted as refused
}

TEST_F(ExchangeTest, TamperedServerPackageIsNeverDeliveredNorHoldsBackTheQueue) {
  StartServer();
  MakePipe();
  Register();
  ASSERT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--info", "Note=original"}), 0u);
  auto files = FilesUnder(server_ + "/agents/" + guid_ + "/outbox");
  ASSERT_EQ(files.size(), 1u);
  std::string bytes = ReadFile(files[0]);
  size_t at = bytes.find("original");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'O';
  std::ofstream(files[0], std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(Verb({"send", server_, guid_, "PackageResponse", "--info", "Note=behind"}), 0u);

  // The tampered frame fails the server's proof (a failed contact) and is refused, so it leaves
  // the queue ...
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  EXPECT_TRUE(agent_.received.empty());
  // ... and the package behind it arrives with the next exchange.
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 1u);
  EXPECT_EQ(agent_.received[0].Info("Note"), "behind");
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").empty());
}

TEST_F(ExchangeTest, UnacknowledgedPackageComesAgainHoweverOftenAndOnlyARefusalDropsIt) {
  StartServer();
  MakePipe();
  Register();
  fs::path f = dir_ / "payload.txt";
  std::ofstream(f, std::ios::binary) << "payload";
  ASSERT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--file", "payload.txt=" + f.string()}), 0u);
  ASSERT_EQ(Verb({"send", server_, guid_, "PackageResponse", "--info", "Note=behind"}), 0u);
  // The agent cannot spool files (a plain file where its spool folder goes): a local failure,
  // so it acknowledges nothing, as after a broken line. The server never gives up on it.
  std::ofstream(dir_ / "archive" / "spool") << "x";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exchange(), KST_E_FAIL) << i;
    EXPECT_TRUE(agent_.received.empty()) << i;
  }
  EXPECT_EQ(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").size(), 2u);
  fs::remove(dir_ / "archive" / "spool");
  // Once the agent can take it, the head arrives first; the one it refuses is dropped, and
  // the drop is counted for the agent listing.
  agent_.accept = [](const Received& r) { return r.sType == "PropsResponse"; };
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 2u);
  EXPECT_EQ(agent_.received[0].sType, "PropsResponse");
  ASSERT_EQ(agent_.received[0].files.size(), 1u);
  EXPECT_EQ(agent_.received[0].files[0].second, "payload");
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").empty());
  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  SrvAgent a;
  ASSERT_EQ(store->GetAgent(guid_, &a), KST_OK);
  EXPECT_EQ(a.nDropped, 1);
}

// Agents compare GUIDs without case, so the server does as well: another spelling is the
// registered agent, for its packages, for a second registration and for `send`.
TEST_F(ExchangeTest, CaseVariantOfAGuidIsTheRegisteredAgent) {
  StartServer();
  MakePipe();
  Register();
  std::string lower = guid_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(lower, guid_);

  // An impostor with the lower-case spelling and its own key cannot register beside it.
  std::vector<uint8_t> otherPub;
  std::vector<uint8_t> otherKey = NewKeyDer(&otherPub);
  QrvPrivateKeyPtr other = PrivateKey(otherKey);
  std::string claim = WireBuilder().Info("PackageType", "AgentPubKey")
                          .File("agpubkey.bin", std::string(otherPub.begin(), otherPub.end()))
                          .Finish(other.get());
  EXPECT_EQ(PostRaw(AgentHeaders(lower, otherPub), claim), SPW_HTTP_IDENTITY);
  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  std::vector<SrvAgent> agents;
  ASSERT_EQ(store->ListAgents(&agents), KST_OK);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].publicKey, agentPub_);

  // The registered agent's own key under the other spelling is taken as that agent.
  QrvPrivateKeyPtr mine = PrivateKey(agentKey_);
  EXPECT_EQ(PostRaw(AgentHeaders(lower, agentPub_), WireBuilder().Info("PackageType", "Event").Finish(mine.get())),
            SPW_HTTP_OK);
  int64_t n = 0;
  ASSERT_EQ(store->GetReceivedCount(guid_, "Event", &n), KST_OK);
  EXPECT_EQ(n, 1);

  // `send` with the lower-case spelling reaches the registered agent.
  ASSERT_EQ(Verb({"send", server_, lower, "PropsResponse", "--info", "Note=to-lower"}), 0u);
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 1u);
  EXPECT_EQ(agent_.received[0].Info("Note"), "to-lower");
}

// A registered agent sends "AgentPubKey" again, by hand with another key in the key header
// and without Props.ini: the key file keeps the registered key, the property copy stays.
TEST_F(ExchangeTest, ResentAgentPubKeyKeepsTheVerifiedKeyAndTheProperties) {
  StartServer();
  MakePipe();
  Register();
  const fs::path agentDir = fs::path(server_) / "agents" / guid_;
  const std::string props = ReadFile(agentDir / "Props.ini");
  ASSERT_FALSE(props.empty());
  std::vector<uint8_t> otherPub;
  NewKeyDer(&otherPub);
  QrvPrivateKeyPtr mine = PrivateKey(agentKey_);
  std::string again = WireBuilder().Info("PackageType", "AgentPubKey")
                          .File("agpubkey.bin", std::string(agentPub_.begin(), agentPub_.end()))
                          .Finish(mine.get());
  EXPECT_EQ(PostRaw(AgentHeaders(guid_, otherPub), again), SPW_HTTP_OK);
  EXPECT_EQ(ReadFile(agentDir / "agpubkey.bin"), std::string(agentPub_.begin(), agentPub_.end()));
  EXPECT_EQ(ReadFile(agentDir / "Props.ini"), props);
}

// Values from a request reach the server's log (here a refused package's type): a line break
// in them is escaped, so no request can add a line of its own.
TEST_F(ExchangeTest, RequestValuesCannotForgeLogLines) {
  const std::string log = (dir_ / "server.log").string();
  StartServer({"--log", log});
  std::vector<uint8_t> pub;
  QrvPrivateKeyPtr key = PrivateKey(NewKeyDer(&pub));
  const std::string forged = "\n2030-01-01T00:00:00Z registered {00000000-0000-0000-0000-000000000000}\x1b[2J";
  EXPECT_EQ(PostRaw(AgentHeaders(guid_, pub), WireBuilder().Info("PackageType", "Event" + forged).Finish(key.get())),
            SPW_HTTP_IDENTITY);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("in=Event\\x0a2030-01-01T00:00:00Z registered {0"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1b[2J"), std::string::npos) << text;
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_FALSE(line.starts_with("2030-")) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(count, 1) << text;
}

TEST_F(ExchangeTest, WrongPinnedKeyFailsTheServerProof) {
  StartServer();
  std::vector<uint8_t> otherPub;
  NewKeyDer(&otherPub);
  MakePipe({}, &otherPub);
  agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);  // a failed contact: the agent keeps its queue
  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  SrvAgent a;
  EXPECT_EQ(store->GetAgent(guid_, &a), KST_E_NOT_FOUND);  // nothing reached the server
}

TEST_F(ExchangeTest, OversizedPackageIsRefusedAndNotStored) {
  StartServer({}, {"KST_SPKG_MAX_FILE_BYTES=65536"});
  MakePipe();
  Register();
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(rng_());  // not compressible
  agent_.fill = [&](SpkgPackage* p) {
    return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "Event", 6)) &&
           kst_succeeded(qvSPKG_AddBufferA(p, big.data(), static_cast<uint32_t>(big.size()), "big.evt", 1));
  };
  EXPECT_EQ(Exchange(), KST_SP_E_REFUSED);
  std::unique_ptr<SrvStore> store;
  ASSERT_EQ(SrvStore::Open(server_ + "/kstserver.db", &store), KST_OK);
  int64_t n = -1;
  ASSERT_EQ(store->GetReceivedCount(guid_, "Event", &n), KST_OK);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(FilesUnder(server_ + "/spool").empty());
}

// A package with a climbing name, signed by the registered agent, posted by hand since the
// container never writes one.
TEST_F(ExchangeTest, PackageWithClimbingNameWritesNothing) {
  StartServer();
  MakePipe();
  Register();
  QrvPrivateKey* k = nullptr;
  ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_, agentKey_.data(), static_cast<uint32_t>(agentKey_.size()), &k), KST_OK);
  QrvPrivateKeyPtr key(k);
  std::string body = WireBuilder().Info("PackageType", "Event").File("../../escaped.txt", "boom").Finish(k);

  std::string k64 = spw_Base64(agentPub_.data(), agentPub_.size());
  std::string pubDer = ReadFile(server_ + "/srpubkey.bin");
  std::string pin = spw_PinOfKey(reinterpret_cast<const uint8_t*>(pubDer.data()), pubDer.size());
  CURL* e = curl_easy_init();
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("X-Kst-Agent: " + guid_).c_str());
  h = curl_slist_append(h, ("X-Kst-Agent-Key: " + k64).c_str());
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + SPW_PATH_EXCHANGE;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  EXPECT_EQ(spw_ResultOfHttpStatus(status), KST_SP_E_REFUSED);
  for (const fs::path& root : {dir_, fs::path(server_), fs::path(server_) / "agents", fs::path(server_) / "agents" / guid_})
    EXPECT_FALSE(fs::exists(root / "escaped.txt")) << root;
  for (const auto& f : FilesUnder(dir_)) EXPECT_NE(f.filename(), "escaped.txt") << f;

  // The operator's side refuses such names too.
  fs::path src = dir_ / "x.txt";
  std::ofstream(src) << "x";
  EXPECT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--file", "../x.txt=" + src.string()}), 1u);
}

TEST_F(ExchangeTest, UnreachableServerEndsWithOneConnectionClosed) {
  // A port where nothing listens: bind-free numbers are likely, and a refusal is immediate.
  port_ = static_cast<uint16_t>(20000 + rng_() % 20000);
  ASSERT_EQ(Verb({"init", server_}), 0u);
  MakePipe();
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent_.closed.size(), 1u);
  EXPECT_EQ(agent_.nGetPackage, 1);
}

TEST_F(ExchangeTest, CallThatCannotStartStillReportsTheClosedConnection) {
  ASSERT_EQ(qvSPIPE_Init(net_, wq_, (dir_ / "archive").string().c_str(), &pipe_), KST_OK);
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&TestAgent::Callback), 0), KST_OK);
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CONTEXT, &agent_, 0), KST_OK);
  // No site list, key or GUID: refused at once, and 0x2003 came before the call returned.
  EXPECT_LT(qvSPIPE_SendAndReceive(pipe_, 1), 0);
  ASSERT_EQ(agent_.closed.size(), 1u);
  EXPECT_EQ(agent_.closed[0], KST_E_FAIL);
  EXPECT_EQ(agent_.nGetPackage, 0);
  char ip[16];
  EXPECT_EQ(qvSPIPE_GetLocalIPAddress(pipe_, ip, sizeof ip), KST_E_NOT_FOUND);
}

TEST_F(ExchangeTest, ServerFailureModesMapToResultCodes) {
  struct Case {
    const char* mode;
    int32_t result;
  } cases[] = {{"refuse", KST_SP_E_REFUSED}, {"identity", KST_SP_E_IDENTITY}, {"drop", KST_SP_E_CONNECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StartServer({"--fail-mode", c.mode});
    MakePipe();
    agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
    EXPECT_EQ(Exchange(), c.result);
    kst_ignore(qvSPIPE_Release(pipe_), "tear-down");
    pipe_ = nullptr;
    StopServer();
  }
}

// A port another server holds: a second server started there ends, and the start moves on to
// a port it holds itself, though the holder answers on the first port all along.
TEST_F(ExchangeTest, AStartOnAPortAnotherServerHoldsMovesToAPortOfItsOwn) {
  StartServer();
  const std::string second = (dir_ / "second").string();
  ASSERT_EQ(Verb({"init", second}), 0u);
  for (bool bAsk : {false, true}) {
    SCOPED_TRACE(bAsk ? "asking the port" : "not asking");
    uint16_t port = port_;
    PProcess proc;
    ASSERT_TRUE(kstservertest_Start(exe_, second, {}, {}, true, &port, &proc,
                                    bAsk ? std::function<bool()>([&] { return Reachable(port); })
                                         : std::function<bool()>()));
    EXPECT_NE(port, port_);
    EXPECT_TRUE(kstservertest_ListensOn(proc.nPid, port));
    EXPECT_TRUE(kstservertest_ListensOn(proc_.nPid, port_));
    kst_ignore(pproc_Terminate(proc), "tear-down");
  }
}

// Lines of the server's log that hold `what`.
size_t CountLines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ExchangeTest, ExchangeOnAKeptConnectionClosedUnderItIsSentAgainOnANewOne) {
  // What a server's idle close does to a request that arrives as it closes, every time.
  const std::string log = (dir_ / "server.log").string();
  StartServer({"--fail-mode", "drop-kept", "--log", log});
  MakePipe();
  Register();  // on a new connection, kept afterwards
  ASSERT_EQ(Verb({"send", server_, guid_, "PropsResponse", "--info", "Note=after"}), 0u);
  // A package with files, so that the resend writes all of it again.
  agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  ASSERT_EQ(agent_.received.size(), 1u);
  EXPECT_EQ(agent_.received[0].Info("Note"), "after");
  const std::string text = ReadFile(log);
  EXPECT_EQ(CountLines(text, "exchange on a kept connection dropped"), 1u) << text;
  // The registration and the resend, both whole.
  EXPECT_EQ(CountLines(text, "in=AgentPubKey bytes="), 2u) << text;
  EXPECT_EQ(CountLines(text, " status=200 "), 2u) << text;
  EXPECT_TRUE(FilesUnder(server_ + "/agents/" + guid_ + "/outbox").empty());
}

TEST_F(ExchangeTest, ExchangeDroppedOnANewConnectionIsNotSentAgain) {
  // The server saw that request: only the retry delays bring it again.
  const std::string log = (dir_ / "server.log").string();
  StartServer({"--fail-mode", "drop", "--log", log});
  MakePipe();
  agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  const std::string text = ReadFile(log);
  EXPECT_EQ(CountLines(text, "dropped (fail mode)"), 1u) << text;
}

TEST_F(ExchangeTest, ConnectionClosedHandlerMayStartTheNextExchange) {
  StartServer();
  MakePipe();
  Register();
  // As the agent does after a success with more queued: start again from within 0x2003.
  struct Chain {
    QvSpipe* pipe;
    TestAgent* agent;
    int left = 2;
    static int32_t Cb(void* ctx, uint32_t msg, uintptr_t r, uintptr_t data) {
      Chain* c = static_cast<Chain*>(ctx);
      if (msg == QVSPIPE_MSG_CONNECTION_CLOSED && c->left-- > 0) {
        int32_t rc = qvSPIPE_SendAndReceive(c->pipe, 1);
        EXPECT_EQ(rc, 0);
      }
      return TestAgent::Callback(c->agent, msg, r, data);
    }
  } chain{pipe_, &agent_};
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&Chain::Cb), 0), KST_OK);
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CONTEXT, &chain, 0), KST_OK);
  size_t before = agent_.closed.size();
  ASSERT_EQ(qvSPIPE_SendAndReceive(pipe_, 1), 0);
  std::unique_lock<std::mutex> lock(agent_.mu);
  ASSERT_TRUE(agent_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return agent_.closed.size() >= before + 3; }));
  for (size_t i = before; i < agent_.closed.size(); ++i) EXPECT_EQ(agent_.closed[i], KST_SP_SUCCESS);
  lock.unlock();
  kst_ignore(qvSPIPE_Release(pipe_), "tear-down");  // before chain goes away
  pipe_ = nullptr;
}

}  // namespace
