// What the signing library's handles hold, shared by its source files only.
#pragma once
#include <openssl/evp.h>

#include <string>

#include "libs/sign/sign.h"

struct QrvSignSession {
  std::string sStateDir;  // where "machine.key" lives unless KST_MACHINE_KEY_FILE says otherwise
};

struct QrvPrivateKey {
  EVP_PKEY* pKey = nullptr;
  ~QrvPrivateKey() { EVP_PKEY_free(pKey); }
};

struct QrvPublicKey {
  EVP_PKEY* pKey = nullptr;
  ~QrvPublicKey() { EVP_PKEY_free(pKey); }
};

struct QrvSha256 {
  EVP_MD_CTX* pCtx = nullptr;
  bool bFinal = false;
  ~QrvSha256() { EVP_MD_CTX_free(pCtx); }
};

// Reads a whole small file (key files); false when it cannot be read or exceeds maxBytes.
bool sign_ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out);
// SHA-256 over label followed by data.
bool sign_LabelledDigest(const char* label, const std::string& data, unsigned char out[32]);
// Overwrites memory that held secrets.
void sign_Wipe(void* p, size_t n);
