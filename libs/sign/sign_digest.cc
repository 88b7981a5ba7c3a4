// Ed25519 signatures, SHA-256 and random bytes, plus the small helpers the other files share.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <new>

#include "libs/sign/sign_internal.h"
#include "platform/file.h"

// Signs and verifies with Ed25519 through OpenSSL, hashes with SHA-256 in one call or as a stream,
// and supplies random bytes, bounded file reads and wiping. The public functions check their
// arguments first and then turn OpenSSL's result into a KstStatus. A stream runs from Create
// through any number of Updates to one Final, with bFinal in the shared record barring further
// use, and ends with Release.
KstStatus qrvsign_Sign(const QrvPrivateKey* key, const void* data, size_t bytes,
                       uint8_t* signature) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // In: the room in signature. Out: the bytes written, checked below.
  size_t n = QRVSIGN_SIGNATURE_BYTES;
  // The digest argument is null because Ed25519 does its own hashing; for the same reason the
  // message goes in through the one-shot call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->pKey) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &n, static_cast<const unsigned char*>(data), bytes) != 1 ||
      n != QRVSIGN_SIGNATURE_BYTES)
    return KST_E_FAIL;
  return KST_OK;
}

KstStatus qrvsign_Verify(const QrvPublicKey* key, const void* data, size_t bytes,
                         const uint8_t* signature, size_t signatureBytes) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  // A signature of the wrong length gets the same answer as one that does not match.
  if (signatureBytes != QRVSIGN_SIGNATURE_BYTES) return KST_SP_E_IDENTITY;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->pKey) != 1)
    return KST_E_FAIL;
  int r = EVP_DigestVerify(ctx.get(), signature, signatureBytes,
                           static_cast<const unsigned char*>(data), bytes);
  // Only 1 means a match; zero and negative results are both reported as KST_SP_E_IDENTITY.
  return r == 1 ? KST_OK : KST_SP_E_IDENTITY;
}

KstStatus qrvsign_Sha256(const void* data, size_t bytes, uint8_t* digest) {
  if (!digest || (!data && bytes)) return KST_E_INVALID_ARG;
  unsigned int n = 0;
  if (EVP_Digest(data, bytes, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32) return KST_E_FAIL;
  return KST_OK;
}

KstStatus qrvsign_Sha256Create(QrvSha256** out) {
  if (!out) return KST_E_INVALID_ARG;
  // Owns the record until release(), so the failure returns below free it and leave *out unset.
  std::unique_ptr<QrvSha256> h(new (std::nothrow) QrvSha256);
  if (!h) return KST_E_FAIL;
  h->pCtx = EVP_MD_CTX_new();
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
  // Set before the attempt, so a Final that fails also ends the stream.
  ctx->bFinal = true;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx->pCtx, digest, &n) == 1 && n == 32 ? KST_OK : KST_E_FAIL;
}

void qrvsign_Sha256Release(QrvSha256* ctx) { delete ctx; }

KstStatus qrvsign_RandomBytes(void* out, size_t bytes) {
  if (!out && bytes) return KST_E_INVALID_ARG;
  while (bytes > 0) {
    // RAND_bytes takes an int count, so large requests go in pieces of at most 2^30 bytes: 2^30 +
    // 5 takes two passes, the second for 5.
    int n = bytes > (1u << 30) ? (1 << 30) : static_cast<int>(bytes);
    if (RAND_bytes(static_cast<unsigned char*>(out), n) != 1) return KST_E_FAIL;
    out = static_cast<unsigned char*>(out) + n;
    bytes -= static_cast<size_t>(n);
  }
  return KST_OK;
}

bool sign_ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out) {
  PFilePtr f;
  if (pfile_Open(path, PFILE_OPEN_READ, &f) != KST_OK) return false;
  std::string data;
  char buf[4096];
  size_t n = 0;
  bool ok = true;
  // ok takes the result of the comparison. The loop ends with ok true and n zero at the end of the
  // file, or with ok false on a read error.
  while ((ok = pfile_Read(f.get(), buf, sizeof buf, &n) == KST_OK) && n > 0) {
    // Checked before appending: with maxBytes 5000, reads of 4096 and 904 bytes pass, while 4096
    // and 905 fail. A file of exactly maxBytes is accepted.
    if (data.size() + n > maxBytes) {
      sign_Wipe(data.data(), data.size());
      sign_Wipe(buf, sizeof buf);
      return false;
    }
    data.append(buf, n);
  }
  sign_Wipe(buf, sizeof buf);
  // out changes only on success. After the swap data holds out's former contents, otherwise the
  // partial read; the wipe below clears either.
  if (ok) out->swap(data);
  sign_Wipe(data.data(), data.size());
  return ok;
}

bool sign_LabelledDigest(const char* label, const std::string& data, unsigned char out[32]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  // The label goes in without its terminating zero, directly followed by data. It must not be
  // null.
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), label, std::char_traits<char>::length(label)) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == 32;
}

void sign_Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}
