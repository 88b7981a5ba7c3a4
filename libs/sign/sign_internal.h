// What the signing library's source files share. The key and digest records are defined by
// the file of the crypto back end that fills them (sign_*_openssl.cc, sign_*_gcrypt.cc);
// everything declared here is given by each back end alike, so the formats above it are
// written once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/sign/sign.h"

struct QrvSignSession {
  std::string sStateDir;  // where "machine.key" lives unless KST_MACHINE_KEY_FILE says otherwise
};

// Reads a whole small file (key files); false when it cannot be read or exceeds maxBytes.
bool sign_ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out);
// SHA-256 over label followed by data.
bool sign_LabelledDigest(const char* label, const std::string& data, unsigned char out[32]);

// ---- Given by the back end -------------------------------------------------------------
// Overwrites memory that held secrets.
void sign_Wipe(void* p, size_t n);
// Equal bytes, in a time that does not depend on where they differ.
bool sign_SameBytes(const void* a, const void* b, size_t n);
bool sign_HmacSha256(const unsigned char* key, size_t keyLen, const uint8_t* data, size_t len,
                     unsigned char out[32]);
// AES-256-GCM, 12-byte nonce, 16-byte tag; aad is authenticated, not encrypted. Open fails
// when the tag does not match (out is then not to be used).
bool sign_AesGcmSeal(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[16]);
bool sign_AesGcmOpen(const unsigned char key[32], const unsigned char nonce[12], const uint8_t* aad,
                     size_t aadLen, const uint8_t* in, size_t len, const uint8_t tag[16],
                     uint8_t* out);
// AES-256-CTR from the 16-byte initial counter block (the whole block counts up, big-endian).
bool sign_AesCtr(const unsigned char key[32], const unsigned char counter[16], const uint8_t* in,
                 size_t len, uint8_t* out);
