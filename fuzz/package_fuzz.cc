// Arbitrary bytes read as a received package: the reader must refuse or accept without
// crashing, leaking or leaving spool files behind. The key pair is made once; inputs that
// start with a valid signed package are accepted, everything else stops at the first check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "libs/spipe/package.h"

namespace {

struct Context {
  QrvSignSessionPtr session;
  QrvPrivateKeyPtr priv;
  QrvPublicKeyPtr pub;
  std::string spool;
  Context() {
    QrvSignSession* s = nullptr;
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    if (kst_failed(qrvsign_CreateSignSession(&s)) ||
        kst_failed(qrvsign_GeneratePrivateKey(s, 0, 1, 0, &k)) ||
        kst_failed(qrvsign_GeneratePublicKey(s, k, &p)))
      std::abort();
    session.reset(s);
    priv.reset(k);
    pub.reset(p);
    std::random_device rd;
    spool = (std::filesystem::temp_directory_path() / ("kst-fuzz-spool-" + std::to_string(rd()))).string();
    std::filesystem::create_directories(spool);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context ctx;
  SpkgLimits limits;
  limits.nMaxFileBytes = 1 << 22;  // keeps the spool small however the input lies
  limits.nMaxPackageBytes = 1 << 23;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  SpkgPackage* p = nullptr;
  if (kst_succeeded(qvSPKG_ReadFromStream(in, ctx.pub.get(), ctx.spool, limits, &p))) {
    std::vector<SpkgFileEntry> files;
    if (kst_failed(qvSPKG_ListFiles(p, &files))) std::abort();
    qvSPKG_Free(p);
  }
  if (!std::filesystem::is_empty(ctx.spool)) std::abort();  // spool files must not outlive a package
  return 0;
}
