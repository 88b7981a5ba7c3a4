// AES-256-GCM and AES-256-CTR through libgcrypt.
#include <gcrypt.h>

#include "libs/sign/sign_gcrypt.h"
#include "libs/sign/sign_internal.h"

namespace {

// Seals, opens and counter-encrypts buffers with a libgcrypt handle that lives for one call. The
// constructor opens the handle and sets the key, or leaves hd null; the functions test hd before
// they set the nonce or counter and process the data. Their && chains stop at the first failing
// step, and the destructor closes the handle on each return path.
struct Cipher {
  gcry_cipher_hd_t hd = nullptr;
  Cipher(int mode, const unsigned char key[32]) {
    if (!sign_GcryptReady() || gcry_cipher_open(&hd, GCRY_CIPHER_AES256, mode, 0) != 0) {
      hd = nullptr;
      return;
    }
    if (gcry_cipher_setkey(hd, key, 32) != 0) {
      gcry_cipher_close(hd);
      hd = nullptr;
    }
  }
  // gcry_cipher_close accepts a null handle, so a failed constructor needs no special case.
  ~Cipher() { gcry_cipher_close(hd); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
};

}  // namespace

bool sign_AesGcmSeal(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[16]) {
  Cipher c(GCRY_CIPHER_MODE_GCM, key);
  // The nonce goes in before the aad and the aad before the data; the tag covers both, so it is
  // read last.
  return c.hd && gcry_cipher_setiv(c.hd, nonce, 12) == 0 &&
         gcry_cipher_authenticate(c.hd, aad, aadLen) == 0 &&
         gcry_cipher_encrypt(c.hd, out, len, in, len) == 0 &&
         gcry_cipher_gettag(c.hd, tag, 16) == 0;
}

bool sign_AesGcmOpen(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, const uint8_t tag[16],
                     uint8_t* out) {
  Cipher c(GCRY_CIPHER_MODE_GCM, key);
  // out is filled before the tag is compared, so its bytes count only when the result is true.
  return c.hd && gcry_cipher_setiv(c.hd, nonce, 12) == 0 &&
         gcry_cipher_authenticate(c.hd, aad, aadLen) == 0 &&
         gcry_cipher_decrypt(c.hd, out, len, in, len) == 0 &&
         gcry_cipher_checktag(c.hd, tag, 16) == 0;
}

bool sign_AesCtr(const unsigned char key[32], const unsigned char counter[16], const uint8_t* in,
                 size_t len, uint8_t* out) {
  Cipher c(GCRY_CIPHER_MODE_CTR, key);
  return c.hd && gcry_cipher_setctr(c.hd, counter, 16) == 0 &&
         gcry_cipher_encrypt(c.hd, out, len, in, len) == 0;
}
