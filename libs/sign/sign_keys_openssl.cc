// Ed25519 keys through OpenSSL: generation, DER buffers (PKCS#8 / SubjectPublicKeyInfo),
// loading, signatures.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include <new>

#include "libs/sign/sign_internal.h"

// Ed25519 key records, their DER encodings and their signatures, with OpenSSL doing the
// cryptography. A new or loaded EVP_PKEY passes through WrapKey into a record that owns it, and
// the destroy functions end that ownership through the record's destructor. Records are handled by
// pointer, because a copied one would free the same pKey twice. Exports encode into a temporary
// vector that CopyOut delivers and wipes, while imports accept only a complete DER that holds an
// Ed25519 key. Callers ask for the size first, then fetch the bytes into a buffer of at least that
// size.
struct QrvPrivateKey {
  EVP_PKEY* pKey = nullptr;
  ~QrvPrivateKey() { EVP_PKEY_free(pKey); }
};

struct QrvPublicKey {
  EVP_PKEY* pKey = nullptr;
  ~QrvPublicKey() { EVP_PKEY_free(pKey); }
};

namespace {

// Null counts as "not Ed25519", so the loaders can pass a failed parse straight in and need one
// check for both cases.
bool IsEd25519(const EVP_PKEY* k) { return k && EVP_PKEY_get_id(k) == EVP_PKEY_ED25519; }

// DER of a private key as PKCS#8; empty on failure.
std::vector<uint8_t> PrivateDer(const QrvPrivateKey* key) {
  std::vector<uint8_t> der;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key->pKey);
  if (!p8) return der;
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  // The encoding in buf is separate from p8, so p8 can go before the result is looked at.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n > 0) der.assign(buf, buf + n);
  // The OpenSSL buffer holds the private key in clear, so it is overwritten before being freed. A
  // negative n signals failure and must not become a length, hence the 0.
  if (buf) OPENSSL_clear_free(buf, n > 0 ? n : 0);
  return der;
}

std::vector<uint8_t> PublicDer(const QrvPublicKey* key) {
  std::vector<uint8_t> der;
  unsigned char* buf = nullptr;
  // With buf null, i2d_PUBKEY allocates the output itself and returns its length, or a value of
  // zero or less on failure, which leaves der empty.
  int n = i2d_PUBKEY(key->pKey, &buf);
  if (n > 0) der.assign(buf, buf + n);
  OPENSSL_free(buf);
  return der;
}

// Shared end of both buffer getters. An empty der means the encoding failed; a room that is too
// small gets KST_E_MORE_DATA and no bytes at all. A 48-byte key with size 47 is refused, while
// size 60 succeeds and leaves the last 12 bytes untouched.
KstStatus CopyOut(std::vector<uint8_t>& der, uint8_t* buffer, uint32_t size) {
  KstStatus st = KST_OK;
  if (der.empty()) st = KST_E_FAIL;
  else if (size < der.size()) st = KST_E_MORE_DATA;
  else std::copy(der.begin(), der.end(), buffer);
  // Runs on every outcome, after the copy, so the caller's vector is zeroed even when nothing was
  // delivered.
  sign_Wipe(der.data(), der.size());
  return st;
}

// Hands k to a new key record in *out; k is freed when the record cannot be made.
template <typename Key>
KstStatus WrapKey(EVP_PKEY* k, Key** out) {
  auto* key = new (std::nothrow) Key;
  if (!key) {
    EVP_PKEY_free(k);
    return KST_E_FAIL;
  }
  // From here the record's destructor frees k; the caller must not free it as well.
  key->pKey = k;
  *out = key;
  return KST_OK;
}

}  // namespace

// The session is only checked for null. The answer comes from OpenSSL's process-wide generator, so
// it is the same for every session.
int IsEnoughEntropy(QrvSignSession* session) {
  if (!session) return 0;
  return RAND_status() == 1 ? 1 : 0;
}

// The three integers are ignored: the result is an Ed25519 key whatever is asked for. *out is
// written only on success.
KstStatus qrvsign_GeneratePrivateKey(QrvSignSession* session, int32_t, int32_t, int32_t,
                                     QrvPrivateKey** out) {
  if (!session || !out) return KST_E_INVALID_ARG;
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return KST_E_FAIL;
  return WrapKey(k, out);
}

KstStatus qrvsign_GetPrivateKeyBufferSize(QrvSignSession* session, const QrvPrivateKey* key,
                                          uint32_t* size) {
  if (!session || !key || !size) return KST_E_INVALID_ARG;
  // The size is found by doing the whole encoding, so this temporary copy is as secret as the real
  // export and is wiped below.
  std::vector<uint8_t> der = PrivateDer(key);
  if (der.empty()) return KST_E_FAIL;
  *size = static_cast<uint32_t>(der.size());
  sign_Wipe(der.data(), der.size());
  return KST_OK;
}

KstStatus qrvsign_GetPrivateKeyBuffer(QrvSignSession* session, const QrvPrivateKey* key,
                                      uint8_t* buffer, uint32_t size) {
  if (!session || !key || !buffer) return KST_E_INVALID_ARG;
  std::vector<uint8_t> der = PrivateDer(key);
  return CopyOut(der, buffer, size);
}

KstStatus qrvsign_GetPrivateKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                          uint32_t size, QrvPrivateKey** out) {
  if (!session || !buffer || !out || size == 0) return KST_E_INVALID_ARG;
  std::vector<uint8_t> der;
  // Accepts both stored forms: a protected buffer is opened, a bare DER comes back unchanged. Its
  // own status is passed on, so a missing machine key stays distinct from a corrupt key. On
  // failure der is still empty and needs no wipe.
  KstStatus st = qrvsign_UnprotectPrivateKeyBuffer(session, buffer, size, &der, nullptr);
  if (kst_failed(st)) return st;
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // d2i moves p past what it parsed, so p must land exactly on the end; one extra byte after the
  // structure makes the key corrupt.
  bool whole = p8 && p == der.data() + der.size();
  EVP_PKEY* k = whole ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  sign_Wipe(der.data(), der.size());
  // Catches a failed parse, trailing bytes and well-formed keys of another algorithm alike.
  // Freeing a null k does nothing.
  if (!IsEd25519(k)) {
    EVP_PKEY_free(k);
    return KST_E_CORRUPT;
  }
  return WrapKey(k, out);
}

KstStatus qrvsign_GeneratePublicKey(QrvSignSession* session, const QrvPrivateKey* key,
                                    QrvPublicKey** out) {
  if (!session || !key || !out) return KST_E_INVALID_ARG;
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key->pKey, raw, &n) != 1 || n != sizeof raw) return KST_E_FAIL;
  // Rebuilt from the 32 raw public bytes, so the new key holds no private half and shares nothing
  // with the private record, which may be destroyed first.
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, n);
  if (!k) return KST_E_FAIL;
  return WrapKey(k, out);
}

KstStatus qrvsign_GetPublicKeyBufferSize(QrvSignSession* session, const QrvPublicKey* key,
                                         uint32_t* size) {
  if (!session || !key || !size) return KST_E_INVALID_ARG;
  std::vector<uint8_t> der = PublicDer(key);
  if (der.empty()) return KST_E_FAIL;
  *size = static_cast<uint32_t>(der.size());
  return KST_OK;
}

KstStatus qrvsign_GetPublicKeyBuffer(QrvSignSession* session, const QrvPublicKey* key,
                                     uint8_t* buffer, uint32_t size) {
  if (!session || !key || !buffer) return KST_E_INVALID_ARG;
  std::vector<uint8_t> der = PublicDer(key);
  return CopyOut(der, buffer, size);
}

KstStatus qrvsign_GetPublicKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                         uint32_t size, QrvPublicKey** out) {
  if (!session || !buffer || !out || size == 0) return KST_E_INVALID_ARG;
  const unsigned char* p = buffer;
  // On failure k is null and the first test below already refuses it.
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
  // Trailing bytes after the DER are refused: the stored size is the key's size.
  if (!IsEd25519(k) || p != buffer + size) {
    EVP_PKEY_free(k);
    return KST_E_CORRUPT;
  }
  return WrapKey(k, out);
}

void qrvsign_DestroyPrivateKey(QrvPrivateKey* key) { delete key; }
void qrvsign_DestroyPublicKey(QrvPublicKey* key) { delete key; }

// A null data pointer is allowed only for an empty message. The signature room carries no size, so
// the caller must provide QRVSIGN_SIGNATURE_BYTES.
KstStatus qrvsign_Sign(const QrvPrivateKey* key, const void* data, size_t bytes,
                       uint8_t* signature) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = QRVSIGN_SIGNATURE_BYTES;
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL signs with it
  // in one call over the whole message. n goes in as the room and comes back as the length
  // written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->pKey) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &n, static_cast<const unsigned char*>(data), bytes) != 1 ||
      n != QRVSIGN_SIGNATURE_BYTES)
    return KST_E_FAIL;
  return KST_OK;
}

KstStatus qrvsign_Verify(const QrvPublicKey* key, const void* data, size_t bytes,
                         const uint8_t* signature, size_t signatureBytes) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  // A wrong length is reported like a wrong signature, so callers have one status for "not signed
  // by this key".
  if (signatureBytes != QRVSIGN_SIGNATURE_BYTES) return KST_SP_E_IDENTITY;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->pKey) != 1)
    return KST_E_FAIL;
  int r = EVP_DigestVerify(ctx.get(), signature, signatureBytes,
                           static_cast<const unsigned char*>(data), bytes);
  // Both 0 and negative results become KST_SP_E_IDENTITY; only exactly 1 is a match.
  return r == 1 ? KST_OK : KST_SP_E_IDENTITY;
}
