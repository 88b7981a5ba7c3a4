// AES-256-GCM and AES-256-CTR through OpenSSL.
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "libs/sign/sign_internal.h"

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool sign_AesGcmSeal(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[16]) {
  // The EVP update calls take int lengths, so a larger size is refused before the casts below
  // could cut it.
  if (len > INT_MAX || aadLen > INT_MAX) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // A null output marks the first update as aad. The second overwrites n with the ciphertext
  // length, which together with fin must equal len. The tag can be read only after the final call.
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLen)) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) == 1 && n + fin == static_cast<int>(len) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

bool sign_AesGcmOpen(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, const uint8_t tag[16],
                     uint8_t* out) {
  if (len > INT_MAX || aadLen > INT_MAX) return false;
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is handed over in a local copy.
  unsigned char t[16];
  std::copy(tag, tag + 16, t);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The expected tag must be set before the final call, since that is where GCM compares it; a
  // mismatch fails there, after out has already been written.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLen)) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) == 1;
}

bool sign_AesCtr(const unsigned char key[32], const unsigned char counter[16], const uint8_t* in,
                 size_t len, uint8_t* out) {
  if (len > INT_MAX) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The IV argument is the whole initial counter block. CTR adds no padding, so len bytes give len
  // bytes, and the same call also decrypts.
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, counter) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) == 1 && n + fin == static_cast<int>(len);
}
