// The installer's password form, 40 bytes: an 8-byte synthetic IV followed by 32 bytes of
// AES-256-CTR. The IV is a truncated HMAC-SHA256 of the padded plain text, so it doubles as
// an integrity check and two different passwords never share a key stream (the form has no
// room for a random nonce). Keys come from the key file of KST_PASSWORD_KEY_FILE.
#include <cstdlib>
#include <cstring>

#include "libs/sign/sign_internal.h"

namespace {

constexpr size_t kMinKeyFile = 16;
constexpr size_t kMaxKeyFile = 65536;
constexpr size_t kIv = 8;
constexpr size_t kText = QRVSIGN_PASSWORD_BYTES - kIv;  // 32: up to 31 bytes and a zero

struct PasswordKeys {
  unsigned char enc[32];
  unsigned char mac[32];
  ~PasswordKeys() {
    sign_Wipe(enc, sizeof enc);
    sign_Wipe(mac, sizeof mac);
  }
};

KstStatus LoadPasswordKeys(PasswordKeys* k) {
  const char* path = std::getenv("KST_PASSWORD_KEY_FILE");
  if (!path || !*path) return KST_E_NOT_FOUND;
  std::string data;
  if (!sign_ReadSmallFile(path, kMaxKeyFile, &data)) return KST_E_NOT_FOUND;
  KstStatus st = data.size() >= kMinKeyFile ? KST_OK : KST_E_CORRUPT;
  if (st == KST_OK && !(sign_LabelledDigest("kestrane password enc v1", data, k->enc) &&
                        sign_LabelledDigest("kestrane password mac v1", data, k->mac)))
    st = KST_E_FAIL;
  sign_Wipe(data.data(), data.size());
  return st;
}

bool SyntheticIv(const PasswordKeys& k, const uint8_t* text, uint8_t iv[kIv]) {
  unsigned char full[32];
  bool ok = sign_HmacSha256(k.mac, sizeof k.mac, text, kText, full);
  if (ok) std::memcpy(iv, full, kIv);
  sign_Wipe(full, sizeof full);
  return ok;
}

bool Ctr(const PasswordKeys& k, const uint8_t iv[kIv], const uint8_t* in, uint8_t* out) {
  unsigned char counter[16] = {};
  std::memcpy(counter, iv, kIv);
  return sign_AesCtr(k.enc, counter, in, kText, out);
}

// A padded string: text, a terminator, zeros to the end.
bool IsPadded(const uint8_t* text) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(text, 0, kText));
  if (!end) return false;
  for (const uint8_t* p = end; p < text + kText; ++p)
    if (*p) return false;
  return true;
}

}  // namespace

KstStatus qrvsign_Decrypt(uint8_t* buffer, uint32_t size) {
  if (!buffer || size != QRVSIGN_PASSWORD_BYTES) return KST_E_INVALID_ARG;
  PasswordKeys k;
  KstStatus st = LoadPasswordKeys(&k);
  uint8_t text[kText];
  uint8_t iv[kIv];
  if (kst_succeeded(st)) {
    if (!Ctr(k, buffer, buffer + kIv, text) || !SyntheticIv(k, text, iv)) st = KST_E_FAIL;
    else if (!sign_SameBytes(iv, buffer, kIv) || !IsPadded(text)) st = KST_E_CORRUPT;
  }
  std::memset(buffer, 0, size);
  if (kst_succeeded(st)) std::memcpy(buffer, text, kText);
  sign_Wipe(text, sizeof text);
  return st;
}

KstStatus qrvsign_Encrypt(const std::string& password, uint8_t* out, uint32_t size) {
  if (!out || size != QRVSIGN_PASSWORD_BYTES || password.size() >= kText ||
      password.find('\0') != std::string::npos)
    return KST_E_INVALID_ARG;
  PasswordKeys k;
  KstStatus st = LoadPasswordKeys(&k);
  if (kst_failed(st)) return st;
  uint8_t text[kText] = {};
  std::memcpy(text, password.data(), password.size());
  uint8_t form[QRVSIGN_PASSWORD_BYTES];
  if (!SyntheticIv(k, text, form) || !Ctr(k, form, text, form + kIv)) st = KST_E_FAIL;
  else std::memcpy(out, form, sizeof form);
  sign_Wipe(text, sizeof text);
  return st;
}
