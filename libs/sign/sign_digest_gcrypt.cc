// SHA-256, HMAC-SHA256, random bytes and wiping through libgcrypt.
#include <gcrypt.h>

#include <memory>
#include <new>

#include "libs/sign/sign_gcrypt.h"
#include "libs/sign/sign_internal.h"

// Computes SHA-256 and HMAC-SHA256, fills buffers with random bytes, and compares and wipes
// memory, with libgcrypt behind the hashing and randomness. The functions that call the library go
// through sign_GcryptReady first, apart from those handed a stream record, which Create makes only
// once the library is ready. A stream goes from Create through Updates to a single Final, and
// Release closes its handle.
struct QrvSha256 {
  gcry_md_hd_t hd = nullptr;
  // Set by the first accepted Final; later Update and Final calls are refused.
  bool bFinal = false;
  ~QrvSha256() { gcry_md_close(hd); }
};

bool sign_GcryptReady() {
  // A function-local static runs its initialiser once, even with several threads arriving
  // together, and keeps the result, a failure included.
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;  // another user did it
    // The version check also starts up the library, so it comes before the other settings. Secure
    // memory has to be disabled before initialisation is declared finished.
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

KstStatus qrvsign_Sha256(const void* data, size_t bytes, uint8_t* digest) {
  if (!digest || (!data && bytes)) return KST_E_INVALID_ARG;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  // This call returns no status, so the readiness check above is the only failure reported.
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data, bytes);
  return KST_OK;
}

KstStatus qrvsign_Sha256Create(QrvSha256** out) {
  if (!out) return KST_E_INVALID_ARG;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  std::unique_ptr<QrvSha256> h(new (std::nothrow) QrvSha256);
  if (!h || gcry_md_open(&h->hd, GCRY_MD_SHA256, 0) != 0) return KST_E_FAIL;
  *out = h.release();
  return KST_OK;
}

KstStatus qrvsign_Sha256Update(QrvSha256* ctx, const void* data, size_t bytes) {
  if (!ctx || ctx->bFinal || (!data && bytes)) return KST_E_INVALID_ARG;
  gcry_md_write(ctx->hd, data, bytes);
  return KST_OK;
}

KstStatus qrvsign_Sha256Final(QrvSha256* ctx, uint8_t* digest) {
  if (!ctx || ctx->bFinal || !digest) return KST_E_INVALID_ARG;
  ctx->bFinal = true;
  // gcry_md_read finishes the hash and returns a pointer into the handle's own memory, so the
  // digest is copied out while the handle is open.
  const unsigned char* d = gcry_md_read(ctx->hd, GCRY_MD_SHA256);
  if (!d) return KST_E_FAIL;
  std::copy(d, d + QRVSIGN_SHA256_BYTES, digest);
  return KST_OK;
}

void qrvsign_Sha256Release(QrvSha256* ctx) { delete ctx; }

KstStatus qrvsign_RandomBytes(void* out, size_t bytes) {
  if (!out && bytes) return KST_E_INVALID_ARG;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  // A request for zero bytes succeeds without touching out, which may then be null.
  if (bytes) gcry_randomize(out, bytes, GCRY_STRONG_RANDOM);
  return KST_OK;
}

void sign_Wipe(void* p, size_t n) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (p && n--) *v++ = 0;
}

bool sign_SameBytes(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  // Collects differences instead of stopping at the first: 0x0f against 0x0d leaves 0x02 in diff,
  // and no later byte can clear it. With n zero the buffers count as equal.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

bool sign_HmacSha256(const unsigned char* key, size_t keyLen, const uint8_t* data, size_t len,
                     unsigned char out[32]) {
  if (!sign_GcryptReady()) return false;
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) return false;
  // The HMAC key must be set before any data is written.
  bool ok = gcry_md_setkey(hd, key, keyLen) == 0;
  if (ok) {
    gcry_md_write(hd, data, len);
    const unsigned char* d = gcry_md_read(hd, GCRY_MD_SHA256);
    ok = d != nullptr;
    // d belongs to hd, so the copy has to come before the close below.
    if (ok) std::copy(d, d + 32, out);
  }
  gcry_md_close(hd);
  return ok;
}
