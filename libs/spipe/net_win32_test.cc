// The pipe's WinHTTP transport against the Linux reference server on loopback, started by the
// CTest fixture kstserver_fixture.sh (it leaves the server folder, its port, its log and the
// program's path in libs/spipe/kstserver-fixture of the build tree): an exchange, a server
// without the pinned key, no server at all, a proxy and its bypass list, and a ping from the
// server reaching the agent's listener. A stop during a silent handshake: pipe_stop_test.cc.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "libs/comn/workqueue.h"
#include "libs/http/qvhttp32.h"
#include "libs/sign/sign.h"
#include "libs/spipe/package.h"
#include "libs/spipe/spipe.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fixture's folder as the Linux programs see it.
std::string UnixServerDir() {
  const char* d = std::getenv("KST_TEST_BINARY_DIR");
  return d && *d ? std::string(d) + "/libs/spipe/kstserver-fixture" : std::string();
}
// The same folder for this program: Wine shows the root of the Linux file system as drive Z:.
std::string ServerDir() {
  std::string d = UnixServerDir();
  return d.empty() ? d : "Z:" + d;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NewGuid() {
  std::random_device rd;
  char g[40];
  std::snprintf(g, sizeof g, "{%08X-%04X-4%03X-8%03X-%04X%08X}", rd(), rd() & 0xFFFF, rd() & 0xFFF,
                rd() & 0xFFF, rd() & 0xFFFF, rd());
  return g;
}

std::vector<uint8_t> PublicKeyOf(QrvSignSession* s, QrvPrivateKey* k) {
  QrvPublicKey* p = nullptr;
  EXPECT_EQ(qrvsign_GeneratePublicKey(s, k, &p), KST_OK);
  QrvPublicKeyPtr pub(p);
  uint32_t n = 0;
  EXPECT_EQ(qrvsign_GetPublicKeyBufferSize(s, p, &n), KST_OK);
  std::vector<uint8_t> der(n);
  EXPECT_EQ(qrvsign_GetPublicKeyBuffer(s, p, der.data(), n), KST_OK);
  return der;
}

// The agent's side of the callback: first its key (the server registers it), then what the
// test queues, then nothing (the pipe then sends a signed poll); every server package taken
// and its type kept.
struct Agent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> closed;
  std::vector<std::string> received;
  std::vector<uint8_t> publicKey;  // sent as "AgentPubKey" in the first exchange
  bool bKeySent = false;
  std::string sNextType, sNextFile;  // a package to send once, when set
  static int32_t Callback(void* ctx, uint32_t msg, uintptr_t, uintptr_t data) {
    auto* a = static_cast<Agent*>(ctx);
    std::lock_guard<std::mutex> lock(a->mu);
    if (msg == QVSPIPE_MSG_GET_PACKAGE) {
      SpkgPackage* p = *reinterpret_cast<SpkgPackage**>(data);
      auto fill = [&](const std::string& type, const void* file, size_t size, const char* name) {
        return kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", type.c_str(), static_cast<uint32_t>(type.size() + 1))) &&
               kst_succeeded(qvSPKG_AddBufferA(p, file, size, name, 0));
      };
      if (!a->bKeySent) {
        a->bKeySent = true;
        return fill("AgentPubKey", a->publicKey.data(), a->publicKey.size(), "agpubkey.bin") ? 0 : static_cast<int32_t>(KST_E_FAIL);
      }
      if (!a->sNextType.empty()) {
        std::string type = std::move(a->sNextType);
        a->sNextType.clear();
        return fill(type, a->sNextFile.data(), a->sNextFile.size(), "blob.bin") ? 0 : static_cast<int32_t>(KST_E_FAIL);
      }
      return static_cast<int32_t>(KST_E_FAIL);
    }
    if (msg == QVSPIPE_MSG_PUT_PACKAGE_VERIFY_OK) {
      char type[64] = {};
      uint32_t n = sizeof type;
      SpkgPackage* p = *reinterpret_cast<SpkgPackage**>(data);
      a->received.push_back(kst_succeeded(qvSPKG_GetInfoA(p, "PackageType", type, &n)) ? type : "?");
    } else if (msg == QVSPIPE_MSG_CONNECTION_CLOSED) {
      a->closed.push_back(static_cast<int32_t>(static_cast<uint32_t>(data)));
    } else {
      return static_cast<int32_t>(KST_E_FAIL);
    }
    a->cv.notify_all();
    return 0;
  }
  // The result of the next exchange to end; 0 when none ended within the time.
  int32_t WaitClosed(size_t count, int seconds) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return closed.size() >= count; })) return 0;
    return closed[count - 1];
  }
  bool WaitReceived(const std::string& type, int seconds) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const auto& r : received)
        if (r == type) return true;
      return false;
    });
  }
};

class WinHttpPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerDir();
    ASSERT_FALSE(server_.empty()) << "KST_TEST_BINARY_DIR is not set (CTest sets it)";
    port_ = std::atoi(ReadText(server_ + "/port").c_str());
    agentPort_ = std::atoi(ReadText(server_ + "/agent-port").c_str());
    std::string key = ReadText(server_ + "/srv/srpubkey.bin");
    ASSERT_GT(port_, 0);
    ASSERT_FALSE(key.empty());
    serverKey_.assign(key.begin(), key.end());
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-winhttp-" + std::to_string(rd()));
    fs::create_directories(dir_);
    ASSERT_EQ(qvWQ_Create(&wq_), KST_OK);
    ASSERT_EQ(qvWQ_Start(wq_), KST_OK);
    ASSERT_EQ(qvNET_Create(&net_, wq_), KST_OK);
  }
  void TearDown() override {
    EXPECT_EQ(qvSPIPE_Release(pipe_), KST_OK);
    if (listener_) {
      EXPECT_EQ(Ordinal<QvHttpReleaseFn>(QVHTTP_ORDINAL_RELEASE)(listener_), KST_OK);
    }
    qvNET_Release(net_);
    EXPECT_EQ(qvWQ_Release(wq_), KST_OK);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <typename Fn>
  static Fn Ordinal(int n) {
    return reinterpret_cast<Fn>(qvhttp32_GetOrdinals()[n]);
  }

  // A pipe towards `port` on loopback with a fresh agent key; `serverKey` empty: the server's
  // own srpubkey.bin.
  void MakePipe(int port, const std::string& agentIni = "", std::vector<uint8_t> serverKey = {}) {
    if (serverKey.empty()) serverKey = serverKey_;
    ASSERT_EQ(qvSPIPE_Init(net_, wq_, dir_.string().c_str(), &pipe_), KST_OK);
    std::string site = "[SiteInfo]\nDefaultSite=S\n[S]\nMasterSiteServer=M\n[M]\nAddress=127.0.0.1\nHttpsPort=" +
                       std::to_string(port) + "\n";
    std::string cfg = "[Network]\nNetworkServerTimeout=20\n" + agentIni;
    QrvSignSession* s = nullptr;
    ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    QrvSignSessionPtr session(s);
    QrvPrivateKey* k = nullptr;
    ASSERT_EQ(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k), KST_OK);
    QrvPrivateKeyPtr key(k);
    uint32_t n = 0;
    ASSERT_EQ(qrvsign_GetPrivateKeyBufferSize(s, k, &n), KST_OK);
    std::vector<uint8_t> der(n);
    ASSERT_EQ(qrvsign_GetPrivateKeyBuffer(s, k, der.data(), n), KST_OK);
    agent_.publicKey = PublicKeyOf(s, k);
    agent_.bKeySent = false;
    auto set = [&](uint32_t option, const void* v, size_t size) {
      ASSERT_EQ(qvSPIPE_SetOption(pipe_, option, v, static_cast<uint32_t>(size)), KST_OK) << option;
    };
    set(QVSPIPE_OPT_SITE_INFO, site.c_str(), site.size() + 1);
    set(QVSPIPE_OPT_AGENT_CONFIG, cfg.c_str(), cfg.size() + 1);
    set(QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&Agent::Callback), 0);
    set(QVSPIPE_OPT_CONTEXT, &agent_, 0);
    set(QVSPIPE_OPT_PRIVATE_KEY, der.data(), der.size());
    set(QVSPIPE_OPT_SERVER_KEY, serverKey.data(), serverKey.size());
    set(QVSPIPE_OPT_AGENT_GUID, guid_.c_str(), guid_.size() + 1);
  }

  int32_t Exchange(int seconds = 60) {
    size_t next = agent_.closed.size() + 1;
    if (qvSPIPE_SendAndReceive(pipe_, 1) != KST_OK) return 1;
    return agent_.WaitClosed(next, seconds);
  }

  // The server's log mentions this test's agent.
  bool ServerSawAgent() { return ReadText(server_ + "/server.log").find(guid_) != std::string::npos; }

  std::vector<uint8_t> OtherKey() {
    QrvSignSession* s = nullptr;
    EXPECT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    QrvSignSessionPtr session(s);
    QrvPrivateKey* k = nullptr;
    EXPECT_EQ(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k), KST_OK);
    QrvPrivateKeyPtr key(k);
    return PublicKeyOf(s, k);
  }

  std::string server_;
  int port_ = 0, agentPort_ = 0;
  std::vector<uint8_t> serverKey_;
  std::string guid_ = NewGuid();
  fs::path dir_;
  QVWQHANDLE wq_ = nullptr;
  QvNet* net_ = nullptr;
  QvSpipe* pipe_ = nullptr;
  void* listener_ = nullptr;
  Agent agent_;
};

TEST_F(WinHttpPipe, ExchangesWithTheServerAgainOnItsKeptConnection) {
  MakePipe(port_);
  char ip[64];
  EXPECT_EQ(qvSPIPE_GetLocalIPAddress(pipe_, ip, sizeof ip), KST_E_NOT_FOUND);
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  EXPECT_TRUE(ServerSawAgent());
  ASSERT_EQ(qvSPIPE_GetLocalIPAddress(pipe_, ip, sizeof ip), KST_OK);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
  // A package larger than the transport keeps in memory reaches the server whole: it reads
  // and verifies all of it before it judges the type it does not know.
  {
    std::lock_guard<std::mutex> lock(agent_.mu);
    agent_.sNextType = "KstTestBlob";
    agent_.sNextFile.assign(6u << 20, 'b');
    for (size_t i = 0; i < agent_.sNextFile.size(); i += 4093) agent_.sNextFile[i] = static_cast<char>(i);
  }
  const int32_t big = Exchange();
  EXPECT_TRUE(big == KST_SP_SUCCESS || big == KST_SP_E_REFUSED) << big;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's log is written
  EXPECT_NE(ReadText(server_ + "/server.log").find(guid_ + " from 127.0.0.1 in=KstTestBlob"), std::string::npos);
  EXPECT_EQ(Exchange(), KST_SP_SUCCESS);  // and the connection serves on
}

// As on Linux: a failed contact (tried again later), and nothing of the agent reached the
// server (it would have registered the agent and logged it).
TEST_F(WinHttpPipe, AServerWithoutThePinnedKeyFailsTheContactAndHearsNothing) {
  MakePipe(port_, "", OtherKey());
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's log is written
  EXPECT_FALSE(ServerSawAgent());
  EXPECT_TRUE(agent_.received.empty());
}

TEST_F(WinHttpPipe, NoServerListeningIsAConnectFailure) {
  MakePipe(1);
  auto t0 = Clock::now();
  EXPECT_EQ(Exchange(), KST_SP_E_CONNECT);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
}

// A proxy that is not there fails the contact; the bypass list names the server, so the same
// pipe settings with it reach the server directly.
TEST_F(WinHttpPipe, TheProxySettingIsUsedAndItsBypassListHonoured) {
  struct Case {
    const char* ini;
    int32_t result;
  } cases[] = {
      {"ProxyServer=http://127.0.0.1:1\n", KST_SP_E_CONNECT},
      {"ProxyServer=http://127.0.0.1:1\nProxyBypass=localhost,127.0.0.1\n", KST_SP_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    MakePipe(port_, c.ini);
    EXPECT_EQ(Exchange(), c.result);
    EXPECT_EQ(qvSPIPE_Release(pipe_), KST_OK);
    pipe_ = nullptr;
  }
}

// `kstserver ping` signs an AgentPing and POSTs it to the address the agent last came from, at
// the site's agent port: the Winsock listener takes it, the pipe verifies it and hands it on.
TEST_F(WinHttpPipe, APingFromTheServerReachesTheAgent) {
  MakePipe(port_);
  ASSERT_EQ(Exchange(), KST_SP_SUCCESS);  // the server learns the agent's address
  ASSERT_EQ(Ordinal<QvHttpCreateFn>(QVHTTP_ORDINAL_CREATE)(&listener_, nullptr, nullptr, 0,
                                                           dir_.string().c_str(), 0, 0, 2),
            KST_OK);
  uint32_t one = 1;
  ASSERT_EQ(Ordinal<QvHttpSetOptionFn>(QVHTTP_ORDINAL_SET_OPTION)(listener_, QVHTTP_OPT_ACCEPT_PACKAGES, &one, 4), KST_OK);
  ASSERT_EQ(Ordinal<QvHttpStartFn>(QVHTTP_ORDINAL_START)(listener_, 2, 1, 0, "127.0.0.1", agentPort_, 5, 0), KST_OK);
  ASSERT_EQ(qvSPIPE_SetOption(pipe_, QVSPIPE_OPT_HTTP_LISTENER, listener_, 0), KST_OK);

  // The Linux program is started through Wine, which runs it natively.
  std::string exe = ReadText(server_ + "/kstserver");
  while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
  ASSERT_FALSE(exe.empty());
  const std::string unixDir = UnixServerDir();
  std::wstring cmd = text_Utf8ToWide("/bin/sh -c \"'" + exe + "' ping '" + unixDir + "/srv' '" +
                                     guid_ + "' --within 0 >'" + unixDir + "/ping.out' 2>&1\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(agent_.WaitReceived("AgentPing", 20)) << ReadText(server_ + "/ping.out");
}

}  // namespace
