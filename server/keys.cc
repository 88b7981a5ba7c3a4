// Server key pair and certificate, made with the signing library and OpenSSL's X.509 calls.
#include "server/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/file.h"

namespace {

// One deleter with an overload per OpenSSL type, so the same name serves every unique_ptr below.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// Copies the bytes, because the pointer obtained here refers to memory the BIO owns and frees.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The private file is born 0600 (a reserved temporary name) and renamed into place.
KstStatus WritePrivate(const std::string& dir, const std::string& name, std::string_view data) {
  std::string tmp;
  if (kst_failed(pfile_MakeTempName(dir, "key", 0, &tmp))) return KST_E_FAIL;
  // The content goes into the reserved name first, so the final name appears only once the data is
  // complete.
  KstStatus st = pfile_ReplaceAtomic(tmp, data);
  if (kst_succeeded(st)) st = pfile_Move(tmp, dir + "/" + name, false);
  // Removes the temporary file whether the write or the move failed; the caller still gets the
  // first error, not the result of the deletion.
  if (kst_failed(st)) kst_ignore(pfile_Delete(tmp), "clean-up of a failed write");
  return st;
}

// Serves both creation and loading. The key PEM is always produced; with makeCert false it stops
// there and leaves certPem untouched.
KstStatus MakeCertificate(const std::vector<uint8_t>& privDer, std::string* keyPem, std::string* certPem,
                          bool makeCert) {
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy.
  const unsigned char* p = privDer.data();
  std::unique_ptr<EVP_PKEY, Free> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privDer.size())));
  if (!key) return KST_E_CORRUPT;
  std::unique_ptr<BIO, Free> kb(BIO_new(BIO_s_mem()));
  if (!kb || !PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return KST_E_FAIL;
  *keyPem = BioText(kb.get());
  if (!makeCert) return KST_OK;
  std::unique_ptr<X509, Free> x(X509_new());
  if (!x) return KST_E_FAIL;
  uint8_t serial[16];
  if (kst_failed(qrvsign_RandomBytes(serial, sizeof serial))) return KST_E_FAIL;
  // Keeps the serial within 16 bytes: DER integers are signed, so a first byte of 0x80 or more
  // would need an extra zero byte in front. For example, 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The value 2 stands for X.509 version 3, which the extension added below requires.
  bool ok = bn && X509_set_version(x.get(), 2) && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from one hour ago, so a peer whose clock is slightly behind accepts it, and until 3650
  // days from now. Once ok is false, the short-circuit skips the remaining steps.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600) &&
       X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  // The subject is also set as the issuer, which makes the certificate self-signed.
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("kstserver"), -1, -1, 0) &&
       X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // Clients that check host names compare them with these entries, so the certificate matches only
  // the loopback address and localhost.
  X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") : nullptr;
  ok = ext && X509_add_ext(x.get(), ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here on success as well as on failure.
  X509_EXTENSION_free(ext);
  // Ed25519 signs with no separate digest.
  ok = ok && X509_sign(x.get(), key.get(), nullptr) > 0;
  std::unique_ptr<BIO, Free> cb(BIO_new(BIO_s_mem()));
  ok = ok && cb && PEM_write_bio_X509(cb.get(), x.get());
  if (!ok) return KST_E_FAIL;
  *certPem = BioText(cb.get());
  return KST_OK;
}

}  // namespace

KstStatus srv_CreateKeys(const std::string& dir) {
  // An existing private key is never replaced, so a repeated call cannot change the server's
  // identity.
  if (pfile_Exists(dir + "/srseckey.bin")) return KST_E_EXISTS;
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return KST_E_FAIL;
  // Declared before the key owners, so it is destroyed after them.
  QrvSignSessionPtr session(s);
  QrvPrivateKey* k = nullptr;
  QrvPublicKey* p = nullptr;
  if (kst_failed(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k))) return KST_E_FAIL;
  QrvPrivateKeyPtr priv(k);
  if (kst_failed(qrvsign_GeneratePublicKey(s, k, &p))) return KST_E_FAIL;
  QrvPublicKeyPtr pub(p);
  uint32_t n = 0, m = 0;
  if (kst_failed(qrvsign_GetPrivateKeyBufferSize(s, k, &n)) ||
      kst_failed(qrvsign_GetPublicKeyBufferSize(s, p, &m)))
    return KST_E_FAIL;
  std::vector<uint8_t> privDer(n), pubDer(m);
  if (kst_failed(qrvsign_GetPrivateKeyBuffer(s, k, privDer.data(), n)) ||
      kst_failed(qrvsign_GetPublicKeyBuffer(s, p, pubDer.data(), m)))
    return KST_E_FAIL;
  std::string keyPem, certPem;
  // Made before anything is written, so a failure here leaves the folder as it was.
  KstStatus st = MakeCertificate(privDer, &keyPem, &certPem, true);
  if (kst_failed(st)) return st;
  st = WritePrivate(dir, "srseckey.bin",
                    std::string_view(reinterpret_cast<const char*>(privDer.data()), privDer.size()));
  if (kst_succeeded(st))
    st = pfile_ReplaceAtomic(dir + "/srpubkey.bin",
                             std::string_view(reinterpret_cast<const char*>(pubDer.data()), pubDer.size()));
  if (kst_succeeded(st)) st = pfile_ReplaceAtomic(dir + "/server.crt", certPem);
  return st;
}

// Fills a local SrvKeys and moves it to out only at the end, so on failure the caller's object
// keeps its old content.
KstStatus srv_LoadKeys(const std::string& dir, SrvKeys* out) {
  std::string priv, pub, cert;
  // All three files are needed, and a failure to read one gives KST_E_NOT_FOUND whatever the
  // cause.
  if (kst_failed(pfile_ReadAll(dir + "/srseckey.bin", &priv)) ||
      kst_failed(pfile_ReadAll(dir + "/srpubkey.bin", &pub)) ||
      kst_failed(pfile_ReadAll(dir + "/server.crt", &cert)))
    return KST_E_NOT_FOUND;
  SrvKeys k;
  k.privateDer.assign(priv.begin(), priv.end());
  k.publicDer.assign(pub.begin(), pub.end());
  k.sCertPem = cert;
  std::string unused;
  // The key PEM is not stored on disk but derived again from the DER at each load. The certificate
  // comes from its file, so no new one is made.
  KstStatus st = MakeCertificate(k.privateDer, &k.sKeyPem, &unused, false);
  if (kst_failed(st)) return st;
  QrvSignSession* s = nullptr;
  if (kst_failed(qrvsign_CreateSignSession(&s))) return KST_E_FAIL;
  QrvSignSessionPtr session(s);
  QrvPrivateKey* pk = nullptr;
  if (kst_failed(qrvsign_GetPrivateKeyFromBuffer(s, k.privateDer.data(),
                                                 static_cast<uint32_t>(k.privateDer.size()), &pk)))
    return KST_E_CORRUPT;
  k.priv.reset(pk);
  k.pub = srv_PublicKeyFromDer(k.publicDer);
  if (!k.pub) return KST_E_CORRUPT;
  *out = std::move(k);
  return KST_OK;
}

// Returns null for empty input or a key that cannot be parsed, so callers must test the result.
// The session serves only the import, and the returned key is used after it is gone.
QrvPublicKeyPtr srv_PublicKeyFromDer(const std::vector<uint8_t>& der) {
  QrvSignSession* s = nullptr;
  if (der.empty() || kst_failed(qrvsign_CreateSignSession(&s))) return nullptr;
  QrvSignSessionPtr session(s);
  QrvPublicKey* p = nullptr;
  if (kst_failed(qrvsign_GetPublicKeyFromBuffer(s, der.data(), static_cast<uint32_t>(der.size()), &p)))
    return nullptr;
  return QrvPublicKeyPtr(p);
}
