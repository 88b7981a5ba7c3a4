// Package bodies that pass the signature: each input is a package body without its signature;
// the target signs it with a fixed test key (as version 1, the digest being the SHA-256 of the
// body) and reads it back with that key, so the checks behind the signature run: item names
// and their clashes, the deflated chunks expanded, unpacking. The reader must refuse or accept
// without crashing or leaking, and leave no spool or tail files behind.
//
// KST_FUZZ_WRITE_SEEDS=DIR writes a few seed bodies to DIR and exits (many items, deflated and
// stored chunks, nested files), so that a short run starts from large inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libs/spipe/package.h"

namespace fs = std::filesystem;

namespace {

struct Context {
  QrvSignSessionPtr session;
  QrvPrivateKeyPtr priv;
  QrvPublicKeyPtr pub;
  std::string spool, unpack;
  Context() {
    QrvSignSession* s = nullptr;
    QrvPublicKey* p = nullptr;
    if (kst_failed(qrvsign_CreateSignSession(&s))) std::abort();
    session.reset(s);
    priv = fuzz_TestKey(s);
    if (kst_failed(qrvsign_GeneratePublicKey(s, priv.get(), &p))) std::abort();
    pub.reset(p);
    std::random_device rd;
    fs::path base = fs::temp_directory_path() / ("kst-fuzz-signed-" + std::to_string(rd()));
    spool = (base / "spool").string();
    unpack = (base / "unpack").string();
    fs::create_directories(spool);
  }
};

Context& Ctx() {
  static Context ctx;
  return ctx;
}

std::string Body(const SpkgPackage* p) { return fuzz_Body(p, Ctx().priv.get()); }

// Seeds are made once; a step that fails here means a broken build, so it stops the program.
void Must(KstStatus st) { fuzz_Must(st); }

void WriteSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  SpkgLimits many;
  many.nMaxEntries = 20000;
  SpkgPackage* raw = nullptr;
  Must(qvSPKG_CreateWithLimits(many, &raw));
  SpkgPackagePtr items(raw);
  for (int i = 0; i < 3000; ++i) {
    std::string name = "Item" + std::to_string(i);
    Must(qvSPKG_SetInfoA(raw, name.c_str(), "v", 2));
  }
  std::ofstream(dir / "items", std::ios::binary) << Body(raw);

  Must(qvSPKG_Create(&raw));
  SpkgPackagePtr mixed(raw);
  std::mt19937 gen(1);
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  std::string zeros(3u << 20, '\0');
  Must(qvSPKG_SetInfoA(raw, "PackageType", "PropsResponse", 14));
  Must(qvSPKG_AddBufferA(raw, noise.data(), static_cast<uint32_t>(noise.size()), "a/noise.bin", 0));
  Must(qvSPKG_AddBufferA(raw, zeros.data(), static_cast<uint32_t>(zeros.size()), "a/b/zeros.bin", 0));
  Must(qvSPKG_AddBufferA(raw, "x", 1, "Policy/KstSmplW2100/Policy.ini", 1));
  std::ofstream(dir / "mixed", std::ios::binary) << Body(raw);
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
  std::string wire = fuzz_Sign(std::string(reinterpret_cast<const char*>(data), size), ctx.priv.get());

  SpkgLimits limits;
  limits.nMaxFileBytes = 1 << 24;  // the spool stays small however the input lies
  limits.nMaxPackageBytes = 1 << 25;
  std::istringstream in(wire);
  SpkgPackage* p = nullptr;
  if (kst_succeeded(qvSPKG_ReadFromStream(in, ctx.pub.get(), ctx.spool, limits, &p))) {
    SpkgPackagePtr pkg(p);
    std::vector<SpkgInfoEntry> infos;
    std::vector<SpkgFileEntry> files;
    if (kst_failed(qvSPKG_ListInfo(p, &infos)) || kst_failed(qvSPKG_ListFiles(p, &files)))
      std::abort();
    for (const SpkgInfoEntry& i : infos) {
      char buf[64];
      uint32_t n = sizeof buf;
      KstStatus st = qvSPKG_GetInfoA(p, i.sName.c_str(), buf, &n);
      if (st != KST_OK && st != KST_E_MORE_DATA) std::abort();  // every listed item is found
    }
    for (const SpkgFileEntry& f : files) {
      std::string content;
      KstStatus st = qvSPKG_ReadFile(p, f.sName, 1 << 16, &content);
      if (st == KST_OK && content.size() != f.nSize) std::abort();
    }
    kst_ignore(qvSPKG_UnpackA(p, ctx.unpack, 0), "the target looks for crashes, not results");
    std::error_code ec;
    fs::remove_all(ctx.unpack, ec);
  }
  if (!fs::is_empty(ctx.spool)) std::abort();  // spool and tail files must not outlive a package
  return 0;
}
