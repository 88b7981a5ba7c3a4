// Keys, buffers, signatures and protection at rest.
#include "libs/sign/sign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/env_test_util.h"

namespace fs = std::filesystem;

namespace {

// Exercises the key API end to end: generating, exporting, reloading, signing, verifying and
// sealing under a machine key, plus the incremental digest. Each test gets a session whose state
// directory is a fresh temporary folder, so machine.key is created there on the first protection.
// The helpers turn the raw out-pointers into owning pointers and use non-fatal checks, since they
// return values. Tests build on them and then damage or swap the bytes.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-sign-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // The variable takes precedence over the state directory, so one inherited from the
    // environment would make the tests use a key file outside dir_.
    test_UnsetEnv("KST_MACHINE_KEY_FILE");
    QrvSignSession* s = nullptr;
    ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    session_.reset(s);
    ASSERT_EQ(qrvsign_SetStateDirectory(s, dir_.string()), KST_OK);
  }
  void TearDown() override {
    test_UnsetEnv("KST_MACHINE_KEY_FILE");
    fs::remove_all(dir_);
  }

  QrvPrivateKeyPtr NewKey() {
    QrvPrivateKey* k = nullptr;
    // The numbers have no effect; generation ignores them and makes an Ed25519 key.
    EXPECT_EQ(qrvsign_GeneratePrivateKey(session_.get(), 1024, 1, 0, &k), KST_OK);
    return QrvPrivateKeyPtr(k);
  }
  // The two-step export a caller is expected to do: ask for the size, allocate, fetch. The result
  // is the bare DER, not the protected form.
  std::vector<uint8_t> PrivateBuffer(const QrvPrivateKey* k) {
    uint32_t n = 0;
    EXPECT_EQ(qrvsign_GetPrivateKeyBufferSize(session_.get(), k, &n), KST_OK);
    std::vector<uint8_t> buf(n);
    EXPECT_EQ(qrvsign_GetPrivateKeyBuffer(session_.get(), k, buf.data(), n), KST_OK);
    return buf;
  }
  std::vector<uint8_t> PublicBuffer(const QrvPrivateKey* k) {
    QrvPublicKey* p = nullptr;
    EXPECT_EQ(qrvsign_GeneratePublicKey(session_.get(), k, &p), KST_OK);
    QrvPublicKeyPtr pub(p);
    uint32_t n = 0;
    EXPECT_EQ(qrvsign_GetPublicKeyBufferSize(session_.get(), p, &n), KST_OK);
    std::vector<uint8_t> buf(n);
    EXPECT_EQ(qrvsign_GetPublicKeyBuffer(session_.get(), p, buf.data(), n), KST_OK);
    return buf;
  }
  QrvPublicKeyPtr LoadPublic(const std::vector<uint8_t>& buf) {
    QrvPublicKey* p = nullptr;
    EXPECT_EQ(qrvsign_GetPublicKeyFromBuffer(session_.get(), buf.data(), buf.size(), &p), KST_OK);
    return QrvPublicKeyPtr(p);
  }

  fs::path dir_;
  QrvSignSessionPtr session_;
};

TEST_F(SignTest, EntropyIsReportedAndSamplesAreAccepted) {
  EXPECT_EQ(IsEnoughEntropy(session_.get()), 1);
  EXPECT_EQ(AddEntropyFromMouse(session_.get(), 12, 34), KST_OK);
  // Without a session the answer is 0, even though the generator itself is seeded.
  EXPECT_EQ(IsEnoughEntropy(nullptr), 0);
}

TEST_F(SignTest, KeyBuffersRoundTripAndSignaturesVerify) {
  QrvPrivateKeyPtr key = NewKey();
  std::vector<uint8_t> der = PrivateBuffer(key.get());
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(der[0], 0x30);  // DER SEQUENCE

  // A room one byte short is refused, not cut.
  std::vector<uint8_t> small(der.size() - 1);
  EXPECT_EQ(qrvsign_GetPrivateKeyBuffer(session_.get(), key.get(), small.data(), small.size()),
            KST_E_MORE_DATA);

  QrvPrivateKey* loadedRaw = nullptr;
  ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_.get(), der.data(), der.size(), &loadedRaw), KST_OK);
  QrvPrivateKeyPtr loaded(loadedRaw);
  // Exporting the reloaded key must give back identical bytes, so storing a key again does not
  // change it.
  EXPECT_EQ(PrivateBuffer(loaded.get()), der);

  // What the reloaded key signs, the original's public key verifies.
  QrvPublicKeyPtr pub = LoadPublic(PublicBuffer(key.get()));
  const std::string msg = "package body digest";
  uint8_t sig[QRVSIGN_SIGNATURE_BYTES];
  ASSERT_EQ(qrvsign_Sign(loaded.get(), msg.data(), msg.size(), sig), KST_OK);
  EXPECT_EQ(qrvsign_Verify(pub.get(), msg.data(), msg.size(), sig, sizeof sig), KST_OK);

  uint8_t bad[QRVSIGN_SIGNATURE_BYTES];
  std::copy(sig, sig + sizeof sig, bad);
  // Byte 17 lies in the first half of the signature; one flipped bit there must be enough to fail.
  bad[17] ^= 0x01;
  EXPECT_EQ(qrvsign_Verify(pub.get(), msg.data(), msg.size(), bad, sizeof bad), KST_SP_E_IDENTITY);
  std::string other = msg;
  // Flips the case of the first letter, "p" (0x70) to "P" (0x50), leaving the length alone.
  other[0] ^= 0x20;
  EXPECT_EQ(qrvsign_Verify(pub.get(), other.data(), other.size(), sig, sizeof sig), KST_SP_E_IDENTITY);
  // 63 bytes are refused by the length check alone, before any key is used.
  EXPECT_EQ(qrvsign_Verify(pub.get(), msg.data(), msg.size(), sig, sizeof sig - 1), KST_SP_E_IDENTITY);

  // The temporary key lives until the end of the statement, so the pointer from get() stays valid
  // while PublicBuffer runs.
  QrvPublicKeyPtr stranger = LoadPublic(PublicBuffer(NewKey().get()));
  EXPECT_EQ(qrvsign_Verify(stranger.get(), msg.data(), msg.size(), sig, sizeof sig), KST_SP_E_IDENTITY);
}

TEST_F(SignTest, MalformedBuffersAreRefused) {
  QrvPrivateKeyPtr key = NewKey();
  std::vector<uint8_t> der = PrivateBuffer(key.get());
  std::vector<uint8_t> pub = PublicBuffer(key.get());
  // As long as a real private DER, but it starts with neither the protected form's magic nor a DER
  // SEQUENCE, so it reaches the parser as a bare key and fails there.
  std::vector<uint8_t> garbage(48, 0x5A);
  struct Case { const char* what; std::vector<uint8_t> priv, pub; };
  std::vector<uint8_t> derCut(der.begin(), der.end() - 1), pubCut(pub.begin(), pub.end() - 1);
  std::vector<uint8_t> derLong = der, pubLong = pub;
  derLong.push_back(0);
  pubLong.push_back(0);
  // "swapped" is the subtle case: both buffers are well-formed DER of a real key, only each is
  // handed to the wrong loader.
  for (const Case& c : {Case{"garbage", garbage, garbage}, Case{"cut", derCut, pubCut},
                        Case{"trailing", derLong, pubLong}, Case{"swapped", pub, der}}) {
    QrvPrivateKey* k = nullptr;
    QrvPublicKey* p = nullptr;
    EXPECT_TRUE(kst_failed(qrvsign_GetPrivateKeyFromBuffer(session_.get(), c.priv.data(), c.priv.size(), &k))) << c.what;
    EXPECT_TRUE(kst_failed(qrvsign_GetPublicKeyFromBuffer(session_.get(), c.pub.data(), c.pub.size(), &p))) << c.what;
    // A refused load must leave the caller's pointer as it was, here null, so nothing needs
    // destroying.
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(SignTest, ProtectedAndBareKeysBothLoad) {
  QrvPrivateKeyPtr key = NewKey();
  std::vector<uint8_t> der = PrivateBuffer(key.get());
  std::vector<uint8_t> sealed;
  // The sealed form is header 8, nonce 12, body 48 and tag 16, 84 bytes for a 48-byte key.
  ASSERT_EQ(qrvsign_ProtectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &sealed), KST_OK);
  EXPECT_TRUE(qrvsign_IsProtectedKeyBuffer(sealed.data(), sealed.size()));
  EXPECT_FALSE(qrvsign_IsProtectedKeyBuffer(der.data(), der.size()));
  // The first 16 bytes of the DER are fixed structure and the other 32 are the secret, so the
  // search looks for the secret alone.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), der.begin() + 16, der.end()), sealed.end())
      << "key material visible in the protected form";

  ASSERT_TRUE(fs::exists(dir_ / "machine.key"));

  // The loader takes both forms without being told which one it gets; both must end in the same
  // key.
  for (const std::vector<uint8_t>* form : {&sealed, &der}) {
    QrvPrivateKey* k = nullptr;
    ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_.get(), form->data(), form->size(), &k), KST_OK);
    QrvPrivateKeyPtr owned(k);
    EXPECT_EQ(PrivateBuffer(k), der);
  }
  std::vector<uint8_t> out;
  bool wasProtected = false;
  ASSERT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), sealed.data(), sealed.size(), &out, &wasProtected), KST_OK);
  EXPECT_TRUE(wasProtected);
  EXPECT_EQ(out, der);
  // Reuses out and a flag that is now true, so this also checks that the bare path replaces the
  // old contents and sets the flag back to false.
  ASSERT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &out, &wasProtected), KST_OK);
  EXPECT_FALSE(wasProtected);
  EXPECT_EQ(out, der);

  // A second protection of the same key uses the same machine key but a fresh nonce.
  std::vector<uint8_t> sealed2;
  ASSERT_EQ(qrvsign_ProtectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &sealed2), KST_OK);
  EXPECT_NE(sealed, sealed2);
}

TEST_F(SignTest, ProtectedKeyNeedsItsOwnIntactMachineKey) {
  std::vector<uint8_t> der = PrivateBuffer(NewKey().get());
  std::vector<uint8_t> sealed;
  ASSERT_EQ(qrvsign_ProtectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &sealed), KST_OK);
  std::vector<uint8_t> out;

  // One position for each region of the 84 bytes: 4 is the version, 9 the nonce, 42 the body and
  // 83 the tag. The version is caught by the header check, the others by the GCM tag.
  for (size_t pos : {size_t{4}, size_t{9}, sealed.size() / 2, sealed.size() - 1}) {
    std::vector<uint8_t> bad = sealed;
    bad[pos] ^= 0x40;
    EXPECT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), bad.data(), bad.size(), &out, nullptr),
              KST_E_CORRUPT) << pos;
  }

  // The setting names another machine's key file: the key does not open.
  fs::path other = dir_ / "other" / "machine.key";
  test_SetEnv("KST_MACHINE_KEY_FILE", other.string().c_str());
  std::vector<uint8_t> resealed;
  // Protecting comes first because only it creates a key file, and the missing "other" folder with
  // it. Unprotecting straight away would report KST_E_NOT_FOUND instead of a key that does not
  // fit.
  ASSERT_EQ(qrvsign_ProtectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &resealed), KST_OK);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), sealed.data(), sealed.size(), &out, nullptr),
            KST_E_CORRUPT);

  // Without any machine key the protected form cannot be opened, and none is made up.
  test_SetEnv("KST_MACHINE_KEY_FILE", (dir_ / "missing.key").string().c_str());
  EXPECT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), sealed.data(), sealed.size(), &out, nullptr),
            KST_E_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir_ / "missing.key"));
}

// The machine key file is made for its owner only, and one that others may read is refused
// rather than trusted.
TEST_F(SignTest, MachineKeyFileIsForItsOwnerOnly) {
  std::vector<uint8_t> der = PrivateBuffer(NewKey().get());
  std::vector<uint8_t> sealed, out;
  ASSERT_EQ(qrvsign_ProtectPrivateKeyBuffer(session_.get(), der.data(), der.size(), &sealed), KST_OK);
  fs::path mk = dir_ / "machine.key";
  EXPECT_EQ(fs::status(mk).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Turns 0600 into 0604. The check masks the mode with 077, which now gives 4 instead of 0.
  fs::permissions(mk, fs::perms::others_read, fs::perm_options::add);
  // The sealed bytes are intact and the key is the right one, so the refusal comes from the file's
  // mode alone.
  EXPECT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), sealed.data(), sealed.size(), &out, nullptr),
            KST_E_ACCESS_DENIED);
}

TEST_F(SignTest, IncrementalDigestMatchesOneShot) {
  std::string data(100000, '\0');
  // The product alone would repeat every 256 bytes; the shifted term changes every 512, so a chunk
  // that was dropped, repeated or moved would alter the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  uint8_t one[32], inc[32];
  ASSERT_EQ(qrvsign_Sha256(data.data(), data.size(), one), KST_OK);
  QrvSha256* h = nullptr;
  ASSERT_EQ(qrvsign_Sha256Create(&h), KST_OK);
  QrvSha256Ptr owned(h);
  // 4093 is not a multiple of SHA-256's 64-byte block, so updates end inside blocks and the
  // carried remainder is tested. The 100000 bytes take 24 full chunks and a last one of 1768.
  for (size_t off = 0; off < data.size(); off += 4093)
    ASSERT_EQ(qrvsign_Sha256Update(h, data.data() + off, std::min<size_t>(4093, data.size() - off)), KST_OK);
  ASSERT_EQ(qrvsign_Sha256Final(h, inc), KST_OK);
  EXPECT_EQ(std::vector<uint8_t>(one, one + 32), std::vector<uint8_t>(inc, inc + 32));
  // A finished digest cannot be finished again; the handle is then good only for being freed.
  EXPECT_EQ(qrvsign_Sha256Final(h, inc), KST_E_INVALID_ARG);
  // The well-known digest of "abc".
  ASSERT_EQ(qrvsign_Sha256("abc", 3, one), KST_OK);
  EXPECT_EQ(one[0], 0xba);
  EXPECT_EQ(one[31], 0xad);
}

}  // namespace
