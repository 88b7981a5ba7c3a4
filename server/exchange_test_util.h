// Shared fixture of the exchange tests: a kstserver started from the build tree on a free
// loopback port in a fresh folder, and an agent side (work queue, network object, pipe, keys)
// whose callback records what the pipe delivers.
#pragma once
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/workqueue.h"
#include "libs/sign/sign.h"
#include "libs/spipe/spipe.h"
#include "libs/spipe/wire.h"
#include "platform/process.h"
#include "server/kstserver_test_process.h"

namespace fs = std::filesystem;

// Copy of one delivered package, taken while the callback runs, so a test can inspect it later
// without touching the package object.
struct Received {
  std::string sType;
  std::vector<SpkgInfoEntry> infos;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::string Info(const std::string& name) const {
    for (const auto& i : infos)
      if (i.sName == name) return i.sValue;
    return "<none>";
  }
};

// The agent side. The callback builds the outgoing package with `fill` (returning false means
// nothing to send) and answers 0x2004 with `accept`.
struct TestAgent {
  // Callback holds this while it updates the records and also while it runs fill, accept and
  // answer. Those functions must not lock it again, because std::mutex is not recursive.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> closed;  // results of 0x2003, in order
  std::vector<Received> received;
  std::function<bool(SpkgPackage*)> fill;
  std::function<bool(const Received&)> accept = [](const Received&) { return true; };
  // When set, its status is the answer to 0x2004 in place of accept's.
  std::function<KstStatus(const Received&)> answer;
  // Counts the requests for a package, including those where fill is unset or returns false.
  int nGetPackage = 0;

  // Static, so that its address can be handed to the pipe as a plain function. ctx is the
  // TestAgent that MakePipe registers as the context option.
  static int32_t Callback(void* ctx, uint32_t msg, uintptr_t, uintptr_t data) {
    TestAgent* a = static_cast<TestAgent*>(ctx);
    switch (msg) {
      case QVSPIPE_MSG_GET_PACKAGE: {
        // data is the address of a package pointer, not the package pointer itself, hence the
        // extra dereference.
        SpkgPackage* p = *reinterpret_cast<SpkgPackage**>(data);
        std::lock_guard<std::mutex> lock(a->mu);
        ++a->nGetPackage;
        return a->fill && a->fill(p) ? 0 : static_cast<int32_t>(KST_E_FAIL);
      }
      case QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK: {
        const SpkgPackage* p = *reinterpret_cast<SpkgPackage**>(data);
        Received r;
        // EXPECT rather than ASSERT here: ASSERT returns without a value, which does not compile
        // in a function returning int32_t.
        EXPECT_EQ(qvSPKG_ListInfo(p, &r.infos), KST_OK);
        r.sType = r.Info("PackageType");
        std::vector<SpkgFileEntry> files;
        EXPECT_EQ(qvSPKG_ListFiles(p, &files), KST_OK);
        for (const auto& f : files) {
          std::string content;
          EXPECT_EQ(qvSPKG_ReadFile(p, f.sName, 1u << 20, &content), KST_OK);
          r.files.emplace_back(f.sName, content);
        }
        // The lock is taken only once the package has been copied into the local record, so a
        // waiting test is not held up by the reading.
        std::lock_guard<std::mutex> lock(a->mu);
        const int32_t result = a->answer ? static_cast<int32_t>(a->answer(r))
                               : a->accept(r) ? 0
                                              : static_cast<int32_t>(KST_E_FAIL);
        // The move comes after the verdict, since accept and answer still read r. Rejected
        // packages are recorded too, so received is not a list of accepted ones.
        a->received.push_back(std::move(r));
        a->cv.notify_all();
        return result;
      }
      case QVSPIPE_MSG_CONNECTION_CLOSED: {
        std::lock_guard<std::mutex> lock(a->mu);
        // Keeps the low 32 bits and reinterprets them as signed, so that failures compare equal to
        // status codes: 0x80004005 becomes -2147467259.
        a->closed.push_back(static_cast<int32_t>(static_cast<uint32_t>(data)));
        a->cv.notify_all();
        return 0;
      }
      default:
        return static_cast<int32_t>(KST_E_FAIL);
    }
  }
};

class ExchangeTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here skips the test body, but GoogleTest still calls TearDown.
  void SetUp() override {
    std::random_device rd;
    rng_.seed(rd());
    dir_ = fs::temp_directory_path() / ("kst-xchg-" + std::to_string(rd()) + std::to_string(rd()));
    // Also creates dir_ itself. The server folder is not made here; StartServer leaves it to the
    // init verb.
    fs::create_directories(dir_ / "archive");
    server_ = (dir_ / "server").string();
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "KST_TEST_BINARY_DIR not set";
    exe_ = std::string(bin) + "/server/kstserver";
    ASSERT_EQ(qrvsign_CreateSignSession(&session_), KST_OK);
    // Needs session_, so it follows the creation of the session.
    agentKey_ = NewKeyDer(&agentPub_);
    // Shaped as a random (version 4) UUID in braces: groups of 8, 4, 4, 4 and 12 digits, with the
    // version digit fixed at 4 and the variant digit at 8.
    guid_ = "{" + Hex(8) + "-" + Hex(4) + "-4" + Hex(3) + "-8" + Hex(3) + "-" + Hex(12) + "}";
    ASSERT_EQ(qvWQ_Create(&wq_), KST_OK);
    // The thread count is set before the queue starts, and the network object is then built on the
    // running queue.
    ASSERT_EQ(qvWQ_SetOption(wq_, QVWQ_OPT_THREADS, 2, 0), KST_OK);
    ASSERT_EQ(qvWQ_Start(wq_), KST_OK);
    ASSERT_EQ(qvNET_Create(&net_, wq_), KST_OK);
  }

  // Takes things down from the top: the pipe uses the network object and the queue, so it goes
  // first, and the queue goes after the network object. The folder is removed last because the
  // server keeps its files there.
  void TearDown() override {
    kst_ignore(qvSPIPE_Release(pipe_), "tear-down");
    StopServer();
    qvNET_Release(net_);
    kst_ignore(qvWQ_Release(wq_), "tear-down");
    qrvsign_ReleaseSignSession(session_);
    fs::remove_all(dir_);
  }

  std::string Hex(int n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) s += d[rng_() % 16];
    return s;
  }

  // Returns the private key as DER and stores the public one in pubDer. Both sizes are asked for
  // first, so that the buffers are allocated to fit before the export calls fill them.
  std::vector<uint8_t> NewKeyDer(std::vector<uint8_t>* pubDer) {
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    EXPECT_EQ(qrvsign_GeneratePrivateKey(session_, 1024, 1, 0, &k), KST_OK);
    EXPECT_EQ(qrvsign_GeneratePublicKey(session_, k, &p), KST_OK);
    uint32_t n = 0, m = 0;
    EXPECT_EQ(qrvsign_GetPrivateKeyBufferSize(session_, k, &n), KST_OK);
    EXPECT_EQ(qrvsign_GetPublicKeyBufferSize(session_, p, &m), KST_OK);
    std::vector<uint8_t> der(n);
    pubDer->resize(m);
    EXPECT_EQ(qrvsign_GetPrivateKeyBuffer(session_, k, der.data(), n), KST_OK);
    EXPECT_EQ(qrvsign_GetPublicKeyBuffer(session_, p, pubDer->data(), m), KST_OK);
    qrvsign_DestroyPrivateKey(k);
    qrvsign_DestroyPublicKey(p);
    return der;
  }

  // Runs a kstserver verb to its end; its exit code.
  uint32_t Verb(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return kstservertest_Run(exe_, args, env);
  }

  // init (once) and run on a random free port; extra are more "run" arguments.
  void StartServer(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    // The key file marks a folder that is already initialised. A test can therefore stop the
    // server and start it again with the same keys.
    if (!fs::exists(server_ + "/srseckey.bin")) {
      ASSERT_EQ(Verb({"init", server_}), 0u);
    }
    // port_ is passed by address and the readiness check reads it through Reachable, so the probe
    // goes to the port chosen for this start.
    ASSERT_TRUE(kstservertest_Start(exe_, server_, extra, env, false, &port_, &proc_,
                                    [&] { return Reachable(); }))
        << "kstserver did not start";
  }

  void StopServer() {
    if (proc_.nPid) kst_ignore(pproc_Terminate(proc_), "tear-down");
    // Clearing the process makes a second call skip the termination, as when a test stops the
    // server itself and TearDown follows.
    proc_ = PProcess();
  }

  // Whether a server answers HTTPS on `port` (0: port_).
  bool Reachable(uint16_t port = 0) {
    // Any HTTP status counts as reachable, since curl reports an error status as CURLE_OK unless
    // told otherwise. Certificate checks are off because the server's certificate is self-signed.
    // The two second limit keeps repeated probes short.
    CURL* e = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port ? port : port_) + "/";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 2L);
    CURLcode c = curl_easy_perform(e);
    curl_easy_cleanup(e);
    return c == CURLE_OK;
  }

  std::string SiteText(uint16_t port, uint16_t agentHttpPort = 8081) {
    // The sections form a chain: DefaultSite names section S, whose MasterSiteServer names section
    // M, which holds the address and both ports.
    return "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
           std::to_string(port) + "\nAgentHttpPort=" + std::to_string(agentHttpPort) + "\n";
  }

  // A file that cannot be opened gives an empty string, not a test failure.
  std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A pipe with every option set: the server's site and key unless given otherwise.
  void MakePipe(const std::string& site = {}, const std::vector<uint8_t>* serverKey = nullptr) {
    // With the default arguments StartServer must have run before: the site text needs port_ and
    // the server key is read from the server's folder.
    ASSERT_EQ(qvSPIPE_Init(net_, wq_, (dir_ / "archive").string().c_str(), &pipe_), KST_OK);
    std::string s = site.empty() ? SiteText(port_) : site;
    // Text options are passed with their terminating NUL counted (size + 1), while the binary keys
    // below are passed with their exact size.
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_SITE_INFO, s.c_str(), static_cast<uint32_t>(s.size() + 1)), KST_OK);
    std::string cfg = "[Network]\nNetworkServerTimeout=5\n";
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_AGENT_CONFIG, cfg.c_str(), static_cast<uint32_t>(cfg.size() + 1)), KST_OK);
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&TestAgent::Callback), 0), KST_OK);
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_CONTEXT, &agent_, 0), KST_OK);
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_PRIVATE_KEY, agentKey_.data(), static_cast<uint32_t>(agentKey_.size())), KST_OK);
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_AGENT_GUID, guid_.c_str(), static_cast<uint32_t>(guid_.size() + 1)), KST_OK);
    std::vector<uint8_t> key;
    if (serverKey) {
      key = *serverKey;
    } else {
      std::string k = ReadFile(server_ + "/srpubkey.bin");
      key.assign(k.begin(), k.end());
    }
    ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_SERVER_KEY, key.data(), static_cast<uint32_t>(key.size())), KST_OK);
  }

  // One exchange: its 0x2003 result (waits at most 30 s).
  int32_t Exchange() {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(agent_.mu);
      // Counted before sending, because the result may arrive before SendAndReceive returns. The
      // count is also the index at which this exchange's result will appear.
      before = agent_.closed.size();
    }
    // Called without the lock, since Callback takes the same mutex from whichever thread delivers
    // the messages.
    KstStatus st = qvSPIPE_SendAndReceive(pipe_, 1);
    std::unique_lock<std::mutex> lock(agent_.mu);
    EXPECT_TRUE(agent_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return agent_.closed.size() > before; }))
        << "no 0x2003 (SendAndReceive gave " << st << ")";
    // After a timeout this gives 0, but the EXPECT above has already marked the test as failed.
    return agent_.closed.size() > before ? agent_.closed[before] : 0;
  }

  // A request made by hand (what the pipe never sends): POSTs body to the exchange path with
  // the given extra headers, in 16 KiB pieces; `between` runs before each piece after the
  // first. The HTTP status, 0 when no answer came.
  long PostRaw(const std::vector<std::string>& headers, const std::string& body,
               const std::function<void()>& between = {}) {
    // State of the read callback: at is the number of body bytes handed to curl so far. It lives
    // on this stack frame, which is enough because curl_easy_perform blocks until the transfer
    // ends.
    struct Feed {
      const std::string* body;
      size_t at = 0;
      const std::function<void()>* between;
    } feed{&body, 0, &between};
    std::string pubDer = ReadFile(server_ + "/srpubkey.bin");
    std::string pin = spw_PinOfKey(reinterpret_cast<const uint8_t*>(pubDer.data()), pubDer.size());
    CURL* e = curl_easy_init();
    // An Expect header without a value removes curl's own one, so curl does not hold back a larger
    // body while waiting for a 100 Continue answer.
    curl_slist* h = curl_slist_append(nullptr, "Expect:");
    for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + SPW_PATH_EXCHANGE;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    // With the chain and host checks off, this pin is what ties the connection to the server's
    // key.
    curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_READDATA, &feed);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would otherwise receive the closure object.
    curl_easy_setopt(e, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ctx) -> size_t {
      Feed* f = static_cast<Feed*>(ctx);
      // Skipped before the first piece and once the body is used up. Given a large enough curl
      // buffer, a body of 40000 bytes goes out as 16384, 16384 and 7232 bytes, with between run
      // twice.
      if (f->at > 0 && f->at < f->body->size() && *f->between) (*f->between)();
      size_t k = std::min({size * n, f->body->size() - f->at, size_t{16384}});
      std::memcpy(buf, f->body->data() + f->at, k);
      f->at += k;
      return k;
    });
    long status = 0;
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // curl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    return status;
  }

  // The headers a request of agent `guid` with public key `pub` carries.
  static std::vector<std::string> AgentHeaders(const std::string& guid, const std::vector<uint8_t>& pub) {
    return {std::string(SPW_HDR_AGENT) + ": " + guid,
            std::string(SPW_HDR_AGENT_KEY) + ": " + spw_Base64(pub.data(), pub.size())};
  }

  // The returned pointer owns the key.
  QrvPrivateKeyPtr PrivateKey(const std::vector<uint8_t>& der) {
    QrvPrivateKey* k = nullptr;
    EXPECT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_, der.data(), static_cast<uint32_t>(der.size()), &k), KST_OK);
    return QrvPrivateKeyPtr(k);
  }

  // Fills an "AgentPubKey" package as the agent does on first contact.
  bool FillPubKey(SpkgPackage* p, const std::vector<uint8_t>& pub) {
    std::string props = "[Agent]\r\nName=test\r\n";
    // The length 12 is the 11 characters of "AgentPubKey" plus the NUL. The chain stops at the
    // first failure, and the false it returns makes Callback report that there is nothing to send.
    return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", "AgentPubKey", 12)) &&
           kst_succeeded(qvSPKG_AddBufferA(p, props.data(), static_cast<uint32_t>(props.size()), "Props.ini", 0)) &&
           kst_succeeded(qvSPKG_AddBufferA(p, pub.data(), static_cast<uint32_t>(pub.size()), "agpubkey.bin", 0));
  }

  // Needs a running server and a pipe from MakePipe.
  void Register() {
    agent_.fill = [this](SpkgPackage* p) { return FillPubKey(p, agentPub_); };
    ASSERT_EQ(Exchange(), KST_SP_SUCCESS);
    // Later exchanges send nothing until the test installs its own fill.
    agent_.fill = nullptr;
  }

  std::mt19937 rng_;
  fs::path dir_;
  std::string server_, exe_, guid_;
  uint16_t port_ = 0;
  PProcess proc_;
  QrvSignSession* session_ = nullptr;
  std::vector<uint8_t> agentKey_, agentPub_;
  QVWQHANDLE wq_ = nullptr;
  QvNet* net_ = nullptr;
  QvSpipe* pipe_ = nullptr;
  // The pipe keeps the address of this object as its callback context, so the pipe is released in
  // TearDown, before the members are destroyed.
  TestAgent agent_;
};
