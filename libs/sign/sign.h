// qrvsgn32: Ed25519 key pairs and signatures, SHA-256, random bytes, protection of the
// private key at rest, and decryption of the installer's 40-byte password form.
// Every call returns a KstStatus (0 ok, negative failure) unless its comment says otherwise;
// out-parameters are left untouched on failure. Handles are opaque; a session and each key
// may be used by one thread at a time, distinct objects from any threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

struct QrvSignSession;
struct QrvPrivateKey;
struct QrvPublicKey;
struct QrvSha256;

constexpr size_t QRVSIGN_SIGNATURE_BYTES = 64;  // Ed25519
constexpr size_t QRVSIGN_SHA256_BYTES = 32;
constexpr uint32_t QRVSIGN_PASSWORD_BYTES = 40;  // the installer's password form

// ---- Session ---------------------------------------------------------------------------
KstStatus qrvsign_CreateSignSession(QrvSignSession** out);
void qrvsign_ReleaseSignSession(QrvSignSession* session);  // null is allowed

// 1 when the process's random generator (OpenSSL's) is seeded, else 0.
int IsEnoughEntropy(QrvSignSession* session);
// Accepted for callers that feed samples; the randomness always comes from OpenSSL's
// generator, so the samples are neither used nor needed. KST_OK, or KST_E_INVALID_ARG.
KstStatus AddEntropyFromMouse(QrvSignSession* session, int32_t x, int32_t y);

// The directory that holds the machine key ("machine.key") when the setting
// KST_MACHINE_KEY_FILE does not name the key file itself. See "Protection at rest" below.
KstStatus qrvsign_SetStateDirectory(QrvSignSession* session, const std::string& dir);

// ---- Keys ------------------------------------------------------------------------------
// A new Ed25519 private key. The size, and the two following arguments, are accepted and
// ignored (Ed25519 has one size).
KstStatus qrvsign_GeneratePrivateKey(QrvSignSession* session, int32_t bits, int32_t a, int32_t b,
                                     QrvPrivateKey** out);
// The private key's buffer is its bare DER PKCS#8 form.
KstStatus qrvsign_GetPrivateKeyBufferSize(QrvSignSession* session, const QrvPrivateKey* key,
                                          uint32_t* size);
// Fills buffer with the DER; size is the buffer's room and must be at least the key's size
// (KST_E_MORE_DATA otherwise).
KstStatus qrvsign_GetPrivateKeyBuffer(QrvSignSession* session, const QrvPrivateKey* key,
                                      uint8_t* buffer, uint32_t size);
// Loads a private key from its bare DER, or from its protected form (see below), which needs
// the machine key. Only Ed25519 keys are accepted. KST_E_CORRUPT for anything else.
KstStatus qrvsign_GetPrivateKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                          uint32_t size, QrvPrivateKey** out);
KstStatus qrvsign_GeneratePublicKey(QrvSignSession* session, const QrvPrivateKey* key,
                                    QrvPublicKey** out);
// The public key's buffer is DER SubjectPublicKeyInfo; same size rules as the private key.
KstStatus qrvsign_GetPublicKeyBufferSize(QrvSignSession* session, const QrvPublicKey* key,
                                         uint32_t* size);
KstStatus qrvsign_GetPublicKeyBuffer(QrvSignSession* session, const QrvPublicKey* key,
                                     uint8_t* buffer, uint32_t size);
KstStatus qrvsign_GetPublicKeyFromBuffer(QrvSignSession* session, const uint8_t* buffer,
                                         uint32_t size, QrvPublicKey** out);
void qrvsign_DestroyPrivateKey(QrvPrivateKey* key);  // null is allowed
void qrvsign_DestroyPublicKey(QrvPublicKey* key);    // null is allowed

// ---- Signatures, digests, random bytes -------------------------------------------------
// signature receives QRVSIGN_SIGNATURE_BYTES bytes.
KstStatus qrvsign_Sign(const QrvPrivateKey* key, const void* data, size_t bytes,
                       uint8_t* signature);
// KST_OK when the signature is the key's over the data, KST_SP_E_IDENTITY when it is not.
KstStatus qrvsign_Verify(const QrvPublicKey* key, const void* data, size_t bytes,
                         const uint8_t* signature, size_t signatureBytes);

// digest receives QRVSIGN_SHA256_BYTES bytes.
KstStatus qrvsign_Sha256(const void* data, size_t bytes, uint8_t* digest);
// Incremental form for data that does not fit in memory. Final may be called once.
KstStatus qrvsign_Sha256Create(QrvSha256** out);
KstStatus qrvsign_Sha256Update(QrvSha256* ctx, const void* data, size_t bytes);
KstStatus qrvsign_Sha256Final(QrvSha256* ctx, uint8_t* digest);
void qrvsign_Sha256Release(QrvSha256* ctx);  // null is allowed

// Cryptographically strong random bytes.
KstStatus qrvsign_RandomBytes(void* out, size_t bytes);

// ---- Protection at rest ----------------------------------------------------------------
// The protected form of a private key buffer is
//   "KSPK" | version 1 (1 byte) | 3 zero bytes | 12-byte nonce | AES-256-GCM(DER) | 16-byte tag
// with the 8-byte header as additional data, under a key derived by SHA-256 from the machine
// key file: the setting KST_MACHINE_KEY_FILE, else "<state directory>/machine.key". Protect
// creates that file (mode 0600, 32 random bytes) on first use; a machine key file that the
// group or others may access is refused. A bare DER key (it begins with 0x30) never carries
// the header, which is how the two forms are told apart.
KstStatus qrvsign_ProtectPrivateKeyBuffer(QrvSignSession* session, const uint8_t* key,
                                          uint32_t size, std::vector<uint8_t>* out);
// The bare DER from either form: a protected buffer is opened (KST_E_CORRUPT when it does
// not authenticate), any other buffer is taken as a bare key of an earlier installation and
// copied unchanged. wasProtected (may be null) tells which.
KstStatus qrvsign_UnprotectPrivateKeyBuffer(QrvSignSession* session, const uint8_t* buffer,
                                            uint32_t size, std::vector<uint8_t>* out,
                                            bool* wasProtected);
bool qrvsign_IsProtectedKeyBuffer(const uint8_t* buffer, uint32_t size);

// ---- The installer's password ----------------------------------------------------------
// The password form is 40 bytes: an 8-byte synthetic IV (the first bytes of an HMAC-SHA256
// of the padded text) and 32 bytes of AES-256-CTR over the password, zero-terminated and
// zero-padded to 32 bytes (so at most 31 bytes of text). Both keys are SHA-256 digests of a
// label and the key file named by the setting KST_PASSWORD_KEY_FILE (at least 16 bytes); see
// docs/protocol.md. Decrypt works in place and leaves the zero-terminated text at the start;
// it fails, leaving zeros, when the setting or file is missing or the IV does not match,
// which is what a wrong key or a damaged form gives.
KstStatus qrvsign_Decrypt(uint8_t* buffer, uint32_t size);
// The counterpart for the server and the tools: fills out[40] from a text of at most 31 bytes.
KstStatus qrvsign_Encrypt(const std::string& password, uint8_t* out, uint32_t size);

// ---- Owners ----------------------------------------------------------------------------
struct QrvSignDeleter {
  void operator()(QrvSignSession* p) const { qrvsign_ReleaseSignSession(p); }
  void operator()(QrvPrivateKey* p) const { qrvsign_DestroyPrivateKey(p); }
  void operator()(QrvPublicKey* p) const { qrvsign_DestroyPublicKey(p); }
  void operator()(QrvSha256* p) const { qrvsign_Sha256Release(p); }
};
using QrvSignSessionPtr = std::unique_ptr<QrvSignSession, QrvSignDeleter>;
using QrvPrivateKeyPtr = std::unique_ptr<QrvPrivateKey, QrvSignDeleter>;
using QrvPublicKeyPtr = std::unique_ptr<QrvPublicKey, QrvSignDeleter>;
using QrvSha256Ptr = std::unique_ptr<QrvSha256, QrvSignDeleter>;
