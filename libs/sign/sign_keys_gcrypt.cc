// Ed25519 keys through libgcrypt. A key is held as raw bytes (the 32-byte seed and the
// encoded public point) and given to libgcrypt as an S-expression per call; the DER buffers
// are the same bytes OpenSSL writes (sign_der.cc), so keys move between the systems.
#include <gcrypt.h>

#include <cstring>
#include <new>

#include "libs/sign/sign_der.h"
#include "libs/sign/sign_gcrypt.h"
#include "libs/sign/sign_internal.h"

// Makes, loads, exports and uses Ed25519 keys through libgcrypt. A private key comes from random
// bytes or from an unprotected and parsed DER buffer, and in both cases PublicOfSeed fills in the
// public half before the caller gets the key. Sign and Verify build S-expressions from the raw
// bytes for each call and translate signatures to and from a flat r-then-s layout. Key objects
// belong to the caller until the matching Destroy function, and buffers that held a seed are wiped
// on the way out.
struct QrvPrivateKey {
  uint8_t seed[SIGN_ED25519_KEY_BYTES] = {};
  // Derived from seed and kept beside it, so signing and GeneratePublicKey need not compute it
  // again. The two must match, since an Ed25519 signature hashes the public key as well.
  uint8_t pub[SIGN_ED25519_KEY_BYTES] = {};
  ~QrvPrivateKey() { sign_Wipe(seed, sizeof seed); }
};

struct QrvPublicKey {
  uint8_t pub[SIGN_ED25519_KEY_BYTES] = {};
};

namespace {

// A signature is r followed by s, each taking half of the bytes.
constexpr size_t kHalf = QRVSIGN_SIGNATURE_BYTES / 2;

// Owns one S-expression, so the early returns below need no clean-up. gcry_sexp_release accepts
// null, which covers expressions that were never built.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// The encoded public point of a seed (RFC 8032: the clamped hash of the seed times the base).
bool PublicOfSeed(const uint8_t seed[SIGN_ED25519_KEY_BYTES], uint8_t pub[SIGN_ED25519_KEY_BYTES]) {
  if (!sign_GcryptReady()) return false;
  Sexp sk;
  // Each %b takes two arguments, an int length and a pointer; the cast matters because they pass
  // through a variable argument list.
  if (gcry_sexp_build(&sk.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(SIGN_ED25519_KEY_BYTES), seed) != 0)
    return false;
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, sk.s, nullptr) != 0) return false;
  // Asking for q@eddsa makes libgcrypt compute the point from d and return it in its EdDSA
  // encoding. The last argument asks for a copy, which is why q is released separately from ctx.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  bool ok = false;
  if (q) {
    unsigned int bits = 0;
    const void* p = gcry_mpi_get_opaque(q, &bits);
    // The length is given in bits: a 32-byte point must report 256.
    ok = p && bits == 8 * SIGN_ED25519_KEY_BYTES;
    if (ok) std::memcpy(pub, p, SIGN_ED25519_KEY_BYTES);
    gcry_mpi_release(q);
  }
  gcry_ctx_release(ctx);
  return ok;
}

// One half of a signature (r or s) into its 32 bytes. libgcrypt may hand a value with its
// leading zero bytes dropped; they are put back.
bool SignatureHalf(gcry_sexp_t sig, const char* name, uint8_t* out) {
  Sexp tok;
  tok.s = gcry_sexp_find_token(sig, name, 0);
  size_t n = 0;
  // p points into tok, so the bytes are copied before tok goes out of scope. Item 0 of the list is
  // the name, item 1 the value.
  const char* p = tok.s ? gcry_sexp_nth_data(tok.s, 1, &n) : nullptr;
  if (!p || n > kHalf) return false;
  // The values are written big end first as far as padding goes: with n = 31, out[0] becomes zero
  // and the 31 bytes start at out[1]. With n = 32 nothing is padded.
  std::memset(out, 0, kHalf - n);
  std::memcpy(out + (kHalf - n), p, n);
  return true;
}

// Takes the encoding by value and wipes it whether or not it fitted. A buffer that is too small is
// left untouched: a 48-byte private key with size 47 gives KST_E_MORE_DATA. A larger buffer keeps
// its remaining bytes as they were.
KstStatus CopyOut(std::vector<uint8_t> der, uint8_t* buffer, uint32_t size) {
  KstStatus st = KST_OK;
  if (size < der.size()) st = KST_E_MORE_DATA;
  else std::copy(der.begin(), der.end(), buffer);
  sign_Wipe(der.data(), der.size());
  return st;
}

}  // namespace

// The answer rests on whether libgcrypt is ready; the session is only checked for null.
int IsEnoughEntropy(QrvSignSession* session) {
  if (!session) return 0;
  return sign_GcryptReady() ? 1 : 0;
}

// The three unnamed integers are accepted but have no effect on the key.
KstStatus qrvsign_GeneratePrivateKey(QrvSignSession* session, int32_t, int32_t, int32_t,
                                     QrvPrivateKey** out) {
  if (!session || !out) return KST_E_INVALID_ARG;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  auto* key = new (std::nothrow) QrvPrivateKey;
  if (!key) return KST_E_FAIL;
  // The seed is the entire secret of the key, so it is drawn at libgcrypt's strongest level, above
  // the one qrvsign_RandomBytes uses.
  gcry_randomize(key->seed, sizeof key->seed, GCRY_VERY_STRONG_RANDOM);
  if (!PublicOfSeed(key->seed, key->pub)) {
    // The destructor wipes the seed before the memory is freed.
    delete key;
    return KST_E_FAIL;
  }
  *out = key;
  return KST_OK;
}

KstStatus qrvsign_GetPrivateKeyBufferSize(QrvSignSession* session, const QrvPrivateKey* key,
                                          uint32_t* size) {
  if (!session || !key || !size) return KST_E_INVALID_ARG;
  // The size is found by building the real encoding, which contains the seed and so is wiped again
  // below.
  std::vector<uint8_t> der = sign_Ed25519PrivateDer(key->seed);
  *size = static_cast<uint32_t>(der.size());
  sign_Wipe(der.data(), der.size());
  return KST_OK;
}

KstStatus qrvsign_GetPrivateKeyBuffer(QrvSignSession* session, const QrvPrivateKey* key,
                                      uint8_t* buffer, uint32_t size) {
  if (!session || !key || !buffer) return KST_E_INVALID_ARG;
  return CopyOut(sign_Ed25519PrivateDer(key->seed), buffer, size);
}

KstStatus qrvsign_GetPrivateKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                          uint32_t size, QrvPrivateKey** out) {
  if (!session || !buffer || !out || size == 0) return KST_E_INVALID_ARG;
  std::vector<uint8_t> der;
  // The buffer is first turned into plain DER; a failure here is returned as it stands, before any
  // key is allocated.
  KstStatus st = qrvsign_UnprotectPrivateKeyBuffer(session, buffer, size, &der, nullptr);
  if (kst_failed(st)) return st;
  auto* key = new (std::nothrow) QrvPrivateKey;
  // The chain stops at the first failure and records it in st, so the single wipe below covers
  // success and failure alike. Bad DER gives KST_E_CORRUPT, the other failures KST_E_FAIL.
  if (!key) st = KST_E_FAIL;
  else if (!sign_ParseEd25519PrivateDer(der.data(), der.size(), key->seed)) st = KST_E_CORRUPT;
  else if (!PublicOfSeed(key->seed, key->pub)) st = KST_E_FAIL;
  sign_Wipe(der.data(), der.size());
  if (kst_failed(st)) {
    // key is null here if the allocation failed, and deleting null does nothing.
    delete key;
    return st;
  }
  *out = key;
  return KST_OK;
}

KstStatus qrvsign_GeneratePublicKey(QrvSignSession* session, const QrvPrivateKey* key,
                                    QrvPublicKey** out) {
  if (!session || !key || !out) return KST_E_INVALID_ARG;
  auto* pub = new (std::nothrow) QrvPublicKey;
  if (!pub) return KST_E_FAIL;
  // Copies the stored public half, so the new object does not depend on the private key's
  // lifetime.
  std::memcpy(pub->pub, key->pub, sizeof pub->pub);
  *out = pub;
  return KST_OK;
}

KstStatus qrvsign_GetPublicKeyBufferSize(QrvSignSession* session, const QrvPublicKey* key,
                                         uint32_t* size) {
  if (!session || !key || !size) return KST_E_INVALID_ARG;
  *size = static_cast<uint32_t>(sign_Ed25519PublicDer(key->pub).size());
  return KST_OK;
}

KstStatus qrvsign_GetPublicKeyBuffer(QrvSignSession* session, const QrvPublicKey* key,
                                     uint8_t* buffer, uint32_t size) {
  if (!session || !key || !buffer) return KST_E_INVALID_ARG;
  return CopyOut(sign_Ed25519PublicDer(key->pub), buffer, size);
}

KstStatus qrvsign_GetPublicKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                         uint32_t size, QrvPublicKey** out) {
  if (!session || !buffer || !out || size == 0) return KST_E_INVALID_ARG;
  // Parsed into a local first, so a malformed buffer is refused before anything is allocated.
  // Unlike the private form, the bytes are read as plain DER without an unprotect step.
  QrvPublicKey parsed;
  if (!sign_ParseEd25519PublicDer(buffer, size, parsed.pub)) return KST_E_CORRUPT;
  auto* pub = new (std::nothrow) QrvPublicKey(parsed);
  if (!pub) return KST_E_FAIL;
  *out = pub;
  return KST_OK;
}

// Null is accepted by both Destroy functions, and here the destructor also wipes the seed.
void qrvsign_DestroyPrivateKey(QrvPrivateKey* key) { delete key; }
void qrvsign_DestroyPublicKey(QrvPublicKey* key) { delete key; }

KstStatus qrvsign_Sign(const QrvPrivateKey* key, const void* data, size_t bytes,
                       uint8_t* signature) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  const int keyLen = static_cast<int>(SIGN_ED25519_KEY_BYTES);
  Sexp sk, msg, sig;
  // The message goes in whole, not as a digest: the eddsa flag makes libgcrypt do the SHA-512
  // hashing itself. For an empty message a non-null pointer stands in for data, which may be null.
  if (gcry_sexp_build(&sk.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      keyLen, key->pub, keyLen, key->seed) != 0 ||
      gcry_sexp_build(&msg.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(bytes), bytes ? data : "") != 0 ||
      gcry_pk_sign(&sig.s, msg.s, sk.s) != 0)
    return KST_E_FAIL;
  // If s cannot be extracted, r has already been written, so signature counts only when KST_OK is
  // returned.
  if (!SignatureHalf(sig.s, "r", signature) || !SignatureHalf(sig.s, "s", signature + kHalf))
    return KST_E_FAIL;
  return KST_OK;
}

KstStatus qrvsign_Verify(const QrvPublicKey* key, const void* data, size_t bytes,
                         const uint8_t* signature, size_t signatureBytes) {
  if (!key || !signature || (!data && bytes)) return KST_E_INVALID_ARG;
  // The length must be right before the signature is split, as both halves are read at fixed
  // offsets.
  if (signatureBytes != QRVSIGN_SIGNATURE_BYTES) return KST_SP_E_IDENTITY;
  if (!sign_GcryptReady()) return KST_E_FAIL;
  const int half = static_cast<int>(kHalf);
  Sexp pk, msg, sig;
  // Failing to build an expression says nothing about the signature, so it gives KST_E_FAIL and
  // not KST_SP_E_IDENTITY. The data expression has to match the one in qrvsign_Sign, or good
  // signatures would be refused.
  if (gcry_sexp_build(&pk.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(SIGN_ED25519_KEY_BYTES), key->pub) != 0 ||
      gcry_sexp_build(&msg.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(bytes), bytes ? data : "") != 0 ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", half, signature, half,
                      signature + kHalf) != 0)
    return KST_E_FAIL;
  // Any refusal (a bad signature, a public key that is no point of the curve) is the same
  // answer: this key did not sign these bytes.
  return gcry_pk_verify(sig.s, msg.s, pk.s) == 0 ? KST_OK : KST_SP_E_IDENTITY;
}
