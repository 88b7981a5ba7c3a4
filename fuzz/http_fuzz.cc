// The wake-up listener as the network sees it: the real listener on a loopback port, with a
// secure pipe behind "/ping", is sent each input over a fresh connection. No request may
// crash it or make it leak, and it must keep accepting connections.
//
// Inputs whose first byte is odd are raw request bytes. Those whose first byte is even are a
// ping package body: the target signs it with the fixed server key the pipe trusts (as
// version 1, the digest being the body's SHA-256) and POSTs it to "/ping", so that the ping's
// checks behind the signature run too.
//
// KST_FUZZ_WRITE_SEEDS=DIR writes ping bodies to DIR and exits: a ping for this agent (whose
// issue time is long past, so it is refused at the time check), one for another agent, one
// of the wrong type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libs/comn/workqueue.h"
#include "libs/http/qvhttp32.h"
#include "libs/spipe/package.h"
#include "libs/spipe/spipe.h"
#include "fuzz/fuzz_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGuid = "{0BE2C4F1-1111-4222-8333-444455556666}";

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_fuzz: set-up failed: %s\n", what);
    std::abort();
  }
}

int32_t OnPipeMessage(void*, uint32_t, uintptr_t, uintptr_t) { return 0; }

struct Context {
  QrvSignSessionPtr session;
  QrvPrivateKeyPtr priv;
  QVWQHANDLE wq = nullptr;
  QvNet* net = nullptr;
  QvSpipe* pipe = nullptr;
  void* listener = nullptr;
  uint16_t port = 0;
  Context() {
    std::random_device rd;
    fs::path base = fs::temp_directory_path() / ("kst-fuzz-http-" + std::to_string(rd()));
    fs::create_directories(base / "docs" / "sub");
    std::ofstream(base / "docs" / "index.htm") << "<html>agent</html>\n";
    std::ofstream(base / "docs" / "sub" / "a.txt") << "a\n";

    QrvSignSession* s = nullptr;
    QrvPublicKey* p = nullptr;
    Must(kst_succeeded(qrvsign_CreateSignSession(&s)), "sign session");
    session.reset(s);
    priv = fuzz_TestKey(s);
    Must(kst_succeeded(qrvsign_GeneratePublicKey(s, priv.get(), &p)), "public key");
    QrvPublicKeyPtr pub(p);
    uint32_t n = 0;
    Must(kst_succeeded(qrvsign_GetPublicKeyBufferSize(s, p, &n)), "public key size");
    std::vector<uint8_t> pubDer(n);
    Must(kst_succeeded(qrvsign_GetPublicKeyBuffer(s, p, pubDer.data(), n)), "public key buffer");

    Must(kst_succeeded(qvWQ_Create(&wq)) && kst_succeeded(qvWQ_Start(wq)), "work queue");
    Must(kst_succeeded(qvNET_Create(&net, wq)), "network object");
    Must(kst_succeeded(qvSPIPE_Init(net, wq, (base / "archive").string().c_str(), &pipe)), "pipe");
    auto set = [&](uint32_t option, const void* v, size_t size) {
      Must(kst_succeeded(qvSPIPE_SetOption(pipe, option, v, static_cast<uint32_t>(size))), "pipe option");
    };
    set(QVSPIPE_OPT_CALLBACK, reinterpret_cast<const void*>(&OnPipeMessage), 0);
    set(QVSPIPE_OPT_SERVER_KEY, pubDer.data(), pubDer.size());
    set(QVSPIPE_OPT_AGENT_GUID, kGuid, std::char_traits<char>::length(kGuid) + 1);

    const QvHttpProc* t = qvhttp32_GetOrdinals();
    const std::string docs = (base / "docs").string();
    Must(reinterpret_cast<QvHttpCreateFn>(t[QVHTTP_ORDINAL_CREATE])(&listener, net, wq, 0, docs.c_str(), 0, 0, 2) >= 0,
         "listener");
    uint32_t one = 1;
    Must(reinterpret_cast<QvHttpSetOptionFn>(t[QVHTTP_ORDINAL_SET_OPTION])(listener, QVHTTP_OPT_ACCEPT_PACKAGES,
                                                                         &one, sizeof one) >= 0,
         "accept packages");
    Must(reinterpret_cast<QvHttpStartFn>(t[QVHTTP_ORDINAL_START])(listener, 2, 1, 0, "127.0.0.1", 0, 8, 0) >= 0,
         "listener start");
    Must(qvhttp_GetBoundPort(listener, &port) >= 0, "bound port");
    set(QVSPIPE_OPT_HTTP_LISTENER, listener, 0);
  }
};

Context& Ctx() {
  static Context ctx;
  return ctx;
}

std::string SignedPing(const uint8_t* data, size_t size) {
  std::string wire = fuzz_Sign(std::string(reinterpret_cast<const char*>(data), size), Ctx().priv.get());
  return "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " + std::to_string(wire.size()) + "\r\n\r\n" + wire;
}

// Sends the request and reads the answer. The listener, like any HTTP/1.1 server, may keep the
// connection open for a next request, and waits for the rest of an incomplete one until its
// time-outs (its own tests check those): so the client decides when it has read enough, which
// is when an answer is complete by its Content-Length, 20 ms of silence after the headers (a
// HEAD), or 50 ms without any answer (an incomplete request), and then resets the connection
// so that its slot is free at once.
void Exchange(const std::string& request) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Ctx().port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // The listener may turn a connection away while it has not yet noticed the last one's
  // reset (its limit per address); it must accept again soon after.
  for (int tries = 0;; ++tries) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Must(fd >= 0, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(fd);
    Must(tries < 5000, "the listener stopped accepting connections");
    ::usleep(1000);
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may refuse and close before it has read everything
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::string h = answer.substr(0, head);
      for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = h.find("\r\ncontent-length:");
      if (cl != std::string::npos && answer.size() >= head + 4 + std::strtoull(h.c_str() + cl + 17, nullptr, 10))
        break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, answer.empty() ? 50 : 20);
    if (r == 0) break;
    if (r < 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

void WritePingSeed(const fs::path& dir, const char* name, const char* type, const char* guid) {
  QrvSignSession* s = nullptr;
  fuzz_Must(qrvsign_CreateSignSession(&s));
  QrvSignSessionPtr session(s);
  QrvPrivateKeyPtr key = fuzz_TestKey(s);
  SpkgPackage* raw = nullptr;
  fuzz_Must(qvSPKG_Create(&raw));
  SpkgPackagePtr p(raw);
  auto set = [&](const char* k, const char* v) {
    fuzz_Must(qvSPKG_SetInfoA(raw, k, v, static_cast<uint32_t>(std::char_traits<char>::length(v) + 1)));
  };
  set("PackageType", type);
  set("PingIssued", "1700000000");
  set("PingNonce", "0123456789abcdef0123456789abcdef");
  set("AgentGUID", guid);
  fuzz_WriteSeed(dir, name, std::string(1, '\0') + fuzz_Body(raw, key.get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("KST_FUZZ_WRITE_SEEDS")) {
    WritePingSeed(seeds, "ping", "AgentPing", kGuid);
    WritePingSeed(seeds, "ping-other", "AgentPing", "{11111111-2222-3333-4444-555555555555}");
    WritePingSeed(seeds, "ping-type", "PropsResponse", kGuid);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Ctx();
  if (data[0] & 1) Exchange(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  else Exchange(SignedPing(data + 1, size - 1));
  return 0;
}
