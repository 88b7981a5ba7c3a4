// SHA-256, HMAC-SHA256, random bytes and wiping through OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <new>

#include "libs/sign/sign_internal.h"

// Computes SHA-256 and HMAC-SHA256, draws random bytes, and compares and wipes memory through
// OpenSSL. A streamed hash keeps its EVP context in a heap record: Create hands it to the caller,
// Updates feed it, one Final closes it to further input, and Release frees record and context
// together.
struct QrvSha256 {
  EVP_MD_CTX* pCtx = nullptr;
  bool bFinal = false;
  // EVP_MD_CTX_free accepts null, so a record whose context could not be made is still deleted
  // cleanly.
  ~QrvSha256() { EVP_MD_CTX_free(pCtx); }
};

KstStatus qrvsign_Sha256(const void* data, size_t bytes, uint8_t* digest) {
  if (!digest || (!data && bytes)) return KST_E_INVALID_ARG;
  unsigned int n = 0;
  if (EVP_Digest(data, bytes, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32) return KST_E_FAIL;
  return KST_OK;
}

KstStatus qrvsign_Sha256Create(QrvSha256** out) {
  if (!out) return KST_E_INVALID_ARG;
  std::unique_ptr<QrvSha256> h(new (std::nothrow) QrvSha256);
  if (!h) return KST_E_FAIL;
  h->pCtx = EVP_MD_CTX_new();
  // On failure the unique_ptr frees the record, and *out is not written.
  if (!h->pCtx || EVP_DigestInit_ex(h->pCtx, EVP_sha256(), nullptr) != 1) return KST_E_FAIL;
  *out = h.release();
  return KST_OK;
}

KstStatus qrvsign_Sha256Update(QrvSha256* ctx, const void* data, size_t bytes) {
  if (!ctx || ctx->bFinal || (!data && bytes)) return KST_E_INVALID_ARG;
  return EVP_DigestUpdate(ctx->pCtx, data, bytes) == 1 ? KST_OK : KST_E_FAIL;
}

KstStatus qrvsign_Sha256Final(QrvSha256* ctx, uint8_t* digest) {
  if (!ctx || ctx->bFinal || !digest) return KST_E_INVALID_ARG;
  // Set before finishing, so there is no second try after a failure.
  ctx->bFinal = true;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx->pCtx, digest, &n) == 1 && n == 32 ? KST_OK : KST_E_FAIL;
}

void qrvsign_Sha256Release(QrvSha256* ctx) { delete ctx; }

KstStatus qrvsign_RandomBytes(void* out, size_t bytes) {
  if (!out && bytes) return KST_E_INVALID_ARG;
  while (bytes > 0) {
    // The int count of RAND_bytes forces pieces of at most 2^30 bytes. If a later piece fails, the
    // earlier ones stay filled.
    int n = bytes > (1u << 30) ? (1 << 30) : static_cast<int>(bytes);
    if (RAND_bytes(static_cast<unsigned char*>(out), n) != 1) return KST_E_FAIL;
    out = static_cast<unsigned char*>(out) + n;
    bytes -= static_cast<size_t>(n);
  }
  return KST_OK;
}

void sign_Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

// CRYPTO_memcmp tells only equal (0) from different; its result gives no order.
bool sign_SameBytes(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool sign_HmacSha256(const unsigned char* key, size_t keyLen, const uint8_t* data, size_t len,
                     unsigned char out[32]) {
  unsigned int n = 0;
  // HMAC returns null on failure; n must then confirm a full 32-byte result.
  return HMAC(EVP_sha256(), key, static_cast<int>(keyLen), data, len, out, &n) && n == 32;
}
