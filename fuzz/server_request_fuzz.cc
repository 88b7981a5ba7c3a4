// What the reference server does with an agent's request, past the TLS layer: the request's
// agent-GUID and agent-key headers, an acknowledgement body, and an exchange body whose
// package passes the signature. The input is "GUID header\nkey header\nbody"; the body is
// signed with the fixed key of a registered test agent (as version 1, the digest being the
// body's SHA-256), read with the server's package limits, and handled as the endpoint handles
// a verified package: filed or counted (srv_KeepReceived), then the property report merged or
// answered (srv_AfterAgentPackage). Nothing may crash, leak or hang, and a GUID the server
// accepts must be one it can make a path of.
//
// KST_FUZZ_WRITE_SEEDS=DIR writes requests to DIR and exits: a property report, a property
// version, events, a package of a type the server files as it came, and an acknowledgement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libs/spipe/package.h"
#include "libs/spipe/wire.h"
#include "server/agent_id.h"
#include "server/endpoint.h"
#include "server/keys.h"
#include "server/props.h"
#include "server/received.h"
#include "server/store.h"
#include "fuzz/fuzz_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGuid = "{0BE2C4F1-1111-4222-8333-444455556666}";
constexpr int kRunsPerFolder = 2000;  // the folder and store start afresh, so they stay small

void Must(bool ok) {
  if (!ok) std::abort();  // set-up only: a broken build
}

struct Context {
  QrvSignSessionPtr session;
  QrvPrivateKeyPtr priv;
  QrvPublicKeyPtr pub;
  std::vector<uint8_t> pubDer;
  fs::path base;
  std::string dir;
  SrvKeys keys;
  std::unique_ptr<SrvStore> store;
  int runs = 0;
  Context() {
    QrvSignSession* s = nullptr;
    QrvPublicKey* p = nullptr;
    Must(kst_succeeded(qrvsign_CreateSignSession(&s)));
    session.reset(s);
    priv = fuzz_TestKey(s);
    Must(kst_succeeded(qrvsign_GeneratePublicKey(s, priv.get(), &p)));
    pub.reset(p);
    uint32_t n = 0;
    Must(kst_succeeded(qrvsign_GetPublicKeyBufferSize(s, p, &n)));
    pubDer.resize(n);
    Must(kst_succeeded(qrvsign_GetPublicKeyBuffer(s, p, pubDer.data(), n)));
    std::random_device rd;
    base = fs::temp_directory_path() / ("kst-fuzz-server-" + std::to_string(rd()));
    fs::create_directories(base / "keys");
    Must(kst_succeeded(srv_CreateKeys((base / "keys").string())));
    Must(kst_succeeded(srv_LoadKeys((base / "keys").string(), &keys)));
    Fresh();
  }
  // A new server folder with its store, the test agent registered and a repository published,
  // so that an agent package is answered with the repository too.
  void Fresh() {
    store.reset();
    fs::remove_all(base / "srv");
    fs::create_directories(base / "srv" / "repository" / "Policy");
    dir = (base / "srv").string();
    Must(kst_succeeded(SrvStore::Open(dir + "/kstserver.db", &store)));
    Must(kst_succeeded(store->AddAgent(kGuid, pubDer, 1, "127.0.0.1")));
    uint64_t version = 0;
    Must(kst_succeeded(srv_PublishRepository(dir, &version)));
  }
};

Context& Ctx() {
  static Context ctx;
  return ctx;
}

std::string_view Line(std::string_view* rest) {
  size_t eol = rest->find('\n');
  std::string_view line = rest->substr(0, eol);
  *rest = eol == std::string_view::npos ? std::string_view() : rest->substr(eol + 1);
  return line;
}

void WriteSeeds(const fs::path& dir) {
  Context& ctx = Ctx();
  const std::string head = std::string(kGuid) + "\n" + spw_Base64(ctx.pubDer.data(), ctx.pubDer.size()) + "\n";
  auto seed = [&](const char* name, const char* type, auto fill) {
    SpkgPackage* raw = nullptr;
    fuzz_Must(qvSPKG_Create(&raw));
    SpkgPackagePtr p(raw);
    fuzz_Must(qvSPKG_SetInfoA(raw, "PackageType", type, static_cast<uint32_t>(std::char_traits<char>::length(type) + 1)));
    fill(raw);
    fuzz_WriteSeed(dir, name, head + fuzz_Body(raw, ctx.priv.get()));
  };
  auto file = [](SpkgPackage* p, const char* name, const std::string& text) {
    fuzz_Must(qvSPKG_AddBufferA(p, text.data(), static_cast<uint32_t>(text.size()), name, 0));
  };
  seed("fullprops", "FullProps", [&](SpkgPackage* p) {
    file(p, "Props.ini", "[General]\r\nPropsVersion=20240101\r\nComputerName=pc\r\n[KSTAGENT2000]\r\nVersion=2.0\r\n");
  });
  seed("incprops", "IncProps", [&](SpkgPackage* p) {
    file(p, "Props.ini", "[General]\r\nPropsVersion=20240102\r\n[KSTAGENT2000]\r\nVersion=\r\n");
  });
  seed("propsversion", "PropsVersion", [](SpkgPackage* p) {
    fuzz_Must(qvSPKG_SetInfoA(p, "PropsVersion", "20240101", 9));
  });
  seed("event", "Event", [&](SpkgPackage* p) { file(p, "evt1.txml", "<Event><Id>2208</Id></Event>"); });
  seed("other", "TaskStatus", [&](SpkgPackage* p) { file(p, "a/b.txt", "status"); });
  fuzz_WriteSeed(dir, "ack", std::string(kGuid) + "\n\n1 1\n2 0\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("KST_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Context& ctx = Ctx();
  if (++ctx.runs % kRunsPerFolder == 0) ctx.Fresh();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string guid = srv_FoldGuid(std::string(Line(&rest)));
  if (spw_IsGuid(guid)) {
    for (char c : guid)
      if (c == '/' || c == '.' || c == '\\' || c == '\0') std::abort();
  }
  std::vector<uint8_t> claimed;
  // The claimed key, as a new agent's registration reads it.
  QrvPublicKeyPtr key = spw_Unbase64(Line(&rest), &claimed) ? srv_PublicKeyFromDer(claimed) : nullptr;

  std::vector<SpwAck> acks;
  if (spw_ParseAck(rest, 64, &acks) == KST_OK && acks.size() > 64) std::abort();

  std::string wire = fuzz_Sign(std::string(rest), ctx.priv.get());
  SrvConfig config;
  config.limits.nMaxPackageBytes = 1 << 24;  // the spool stays small however the input lies
  config.limits.nMaxFileBytes = 1 << 23;
  std::istringstream in(wire);
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_ReadFromStream(in, ctx.pub.get(), ctx.dir + "/spool", config.limits, &raw))) return 0;
  SpkgPackagePtr pkg(raw);
  char type[128];
  uint32_t n = sizeof type;
  if (kst_failed(qvSPKG_GetInfoA(raw, "PackageType", type, &n))) return 0;
  kst_ignore(srv_KeepReceived(ctx.dir, ctx.store.get(), kGuid, type, raw, 2),
             "the target looks for crashes, not results");
  srv_AfterAgentPackage(ctx.dir, &ctx.keys, ctx.store.get(), kGuid, type, raw, [](const std::string&) {});
  return 0;
}
