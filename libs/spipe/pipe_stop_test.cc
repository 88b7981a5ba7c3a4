// The pipe against a server that accepts and then stays silent: a stop of the work queue or a
// release ends the running exchange at once (it used to run into its time-out), with its one
// 0x2003; and every exchange's end leaves the spool folder empty, whatever its result.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/comn/workqueue.h"
#include "libs/sign/sign.h"
#include "libs/spipe/spipe.h"
#include "platform/netaddr.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Closed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> results;
  static int32_t Callback(void* ctx, uint32_t msg, uintptr_t, uintptr_t data) {
    if (msg != QVSPIPE_MSG_CONNECTION_CLOSED) return static_cast<int32_t>(KST_E_FAIL);
    auto* c = static_cast<Closed*>(ctx);
    std::lock_guard<std::mutex> lock(c->mu);
    c->results.push_back(static_cast<int32_t>(static_cast<uint32_t>(data)));
    c->cv.notify_all();
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return results.size();
  }
};

class PipeStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-pipestop-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    ASSERT_EQ(netaddr_ListenSilently("127.0.0.1", &silentPort_, &silentFd_), KST_OK);
    ASSERT_EQ(qvWQ_Create(&wq_), KST_OK);
    ASSERT_EQ(qvWQ_Start(wq_), KST_OK);
    ASSERT_EQ(qvNET_Create(&net_, wq_), KST_OK);
  }
  void TearDown() override {
    EXPECT_EQ(qvSPIPE_Release(pipe_), KST_OK);
    qvNET_Release(net_);
    EXPECT_EQ(qvWQ_Release(wq_), KST_OK);
    silentFd_.reset();
    fs::remove_all(dir_);
  }

  // A pipe towards `port` on loopback, with a fresh agent key and any server key (the silent
  // server never gets as far as proving itself); time-outs of 60 s.
  void MakePipe(uint16_t port) {
    ASSERT_EQ(qvSPIPE_Init(net_, wq_, dir_.string().c_str(), &pipe_), KST_OK);
    std::string site = "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
                       std::to_string(port) + "\n";
    std::string cfg = "[Network]\nNetworkServerTimeout=60\n";
    std::string guid = "{0BE2C4F1-1111-4222-8333-444455556666}";
    QrvSignSession* s = nullptr;
    ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    QrvSignSessionPtr session(s);
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    ASSERT_EQ(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k), KST_OK);
    QrvPrivateKeyPtr key(k);
    ASSERT_EQ(qrvsign_GeneratePublicKey(s, k, &p), KST_OK);
    QrvPublicKeyPtr pub(p);
    uint32_t n = 0, m = 0;
    ASSERT_EQ(qrvsign_GetPrivateKeyBufferSize(s, k, &n), KST_OK);
    ASSERT_EQ(qrvsign_GetPublicKeyBufferSize(s, p, &m), KST_OK);
    std::vector<uint8_t> der(n), pubDer(m);
    ASSERT_EQ(qrvsign_GetPrivateKeyBuffer(s, k, der.data(), n), KST_OK);
    ASSERT_EQ(qrvsign_GetPublicKeyBuffer(s, p, pubDer.data(), m), KST_OK);
    auto set = [&](uint32_t option, const void* v, size_t size) {
      ASSERT_EQ(qvSPIPE_SetOption(pipe_, option, v, static_cast<uint32_t>(size)), KST_OK) << option;
    };
    set(QVSPIPE_OPT_SITE_INFO, site.c_str(), site.size() + 1);
    set(QVSPIPE_OPT_AGENT_CONFIG, cfg.c_str(), cfg.size() + 1);
    set(QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&Closed::Callback), 0);
    set(QVSPIPE_OPT_CONTEXT, &closed_, 0);
    set(QVSPIPE_OPT_PRIVATE_KEY, der.data(), der.size());
    set(QVSPIPE_OPT_SERVER_KEY, pubDer.data(), pubDer.size());
    set(QVSPIPE_OPT_AGENT_GUID, guid.c_str(), guid.size() + 1);
  }

  // Starts an exchange and waits until it has surely reached the silent server.
  void StartSilentExchange() {
    MakePipe(silentPort_);
    ASSERT_EQ(qvSPIPE_SendAndReceive(pipe_, 1), KST_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(closed_.Count(), 0u) << "the silent server answered";
  }

  fs::path dir_;
  uint16_t silentPort_ = 0;
  PHandle silentFd_;
  QVWQHANDLE wq_ = nullptr;
  QvNet* net_ = nullptr;
  QvSpipe* pipe_ = nullptr;
  Closed closed_;
};

// Without the abort both calls waited for the 60 s time-out; 5 s leaves room for a loaded
// machine and still tells the two apart.
TEST_F(PipeStopTest, StopOrReleaseEndsARunningExchangeWithItsOneResult) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "stop of the work queue");
    StartSilentExchange();
    auto t0 = Clock::now();
    if (release) {
      ASSERT_EQ(qvSPIPE_Release(pipe_), KST_OK);
      pipe_ = nullptr;
    } else {
      ASSERT_EQ(qvWQ_Stop(wq_), KST_OK);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ASSERT_EQ(closed_.Count(), 1u);
    EXPECT_EQ(closed_.results[0], KST_SP_E_CONNECT);  // a failed contact: the package is kept
    closed_.results.clear();
    EXPECT_EQ(qvSPIPE_Release(pipe_), KST_OK);
    pipe_ = nullptr;
    ASSERT_EQ(qvWQ_Start(wq_), release ? KST_E_FAIL : KST_OK);  // still running after a release
  }
}

// What a killed exchange or wake-up left in the spool (an exchange's spool file, a wake-up's
// folder) is gone once the next exchange ends, here a failed one.
TEST_F(PipeStopTest, AnExchangesEndEmptiesTheSpool) {
  fs::create_directories(dir_ / "spool" / "ping-dead");
  std::ofstream(dir_ / "spool" / "spkg-0123456789abcdef.spool") << std::string(4096, 'x');
  std::ofstream(dir_ / "spool" / "ping-dead" / "spkg-1.spool") << "y";
  MakePipe(1);  // nothing listens on port 1: the contact fails at once
  ASSERT_EQ(qvSPIPE_SendAndReceive(pipe_, 1), KST_OK);
  std::unique_lock<std::mutex> lock(closed_.mu);
  ASSERT_TRUE(closed_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !closed_.results.empty(); }));
  EXPECT_EQ(closed_.results[0], KST_SP_E_CONNECT);
  EXPECT_TRUE(fs::is_empty(dir_ / "spool"));
}

}  // namespace
