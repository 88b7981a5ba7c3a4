// Fixed bytes that every build must read and write alike, so that keys, signatures, protected
// keys and password forms move between the Linux and Windows agents: the key of RFC 8032's
// first test, signatures whose r or s begins with a zero byte, a key protected under a known
// machine key, and a password form under a known key file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/env_test_util.h"
#include "libs/sign/sign.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

// Compares the library's output with constants written as hex, which Hex turns into bytes pair by
// pair. One test runs a fixed key through loading, export, public key derivation, signing and
// verifying; the other opens a protected key and a password form with key files the fixture
// writes. Exact comparison works because Ed25519 signatures and the password form have no random
// part. Protecting a key does draw a random nonce, so that form is only opened here, never
// produced and compared.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// 16 bytes of fixed PKCS#8 structure, then the 32-byte secret: 48 bytes. The public form below is
// 12 and 32, together 44.
const std::vector<uint8_t> kPrivateDer =
    Hex("302e020100300506032b6570042204209d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::vector<uint8_t> kPublicDer =
    Hex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

class SignVectorsTest : public ::testing::Test {
 protected:
  // No state directory is set, so a test that needs a machine key must name its file in
  // KST_MACHINE_KEY_FILE.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-sv-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    QrvSignSession* s = nullptr;
    ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    session_.reset(s);
  }
  void TearDown() override {
    test_UnsetEnv("KST_MACHINE_KEY_FILE");
    test_UnsetEnv("KST_PASSWORD_KEY_FILE");
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }
  // Written as the library writes its own key files: created new, for the owner only.
  std::string WriteKeyFile(const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = (dir_ / name).string();
    PFilePtr f;
    // The private flag matters for the machine key, which the library refuses when group or others
    // have any access.
    EXPECT_EQ(pfile_Open(path, PFILE_OPEN_CREATE_NEW | PFILE_OPEN_PRIVATE, &f), KST_OK);
    EXPECT_EQ(pfile_Write(f.get(), bytes.data(), bytes.size()), KST_OK);
    // Closed before the path is returned, so the library finds all the bytes on disk.
    EXPECT_EQ(pfile_Close(&f), KST_OK);
    return path;
  }
  QrvPrivateKeyPtr LoadPrivate(const std::vector<uint8_t>& buf) {
    QrvPrivateKey* k = nullptr;
    EXPECT_EQ(qrvsign_GetPrivateKeyFromBuffer(session_.get(), buf.data(), buf.size(), &k), KST_OK);
    return QrvPrivateKeyPtr(k);
  }

  fs::path dir_;
  QrvSignSessionPtr session_;
};

TEST_F(SignVectorsTest, KeysAndSignaturesAreTheFixedBytes) {
  QrvPrivateKeyPtr key = LoadPrivate(kPrivateDer);
  ASSERT_TRUE(key);
  // Sized from the constant, so a longer encoding would already fail the call with
  // KST_E_MORE_DATA.
  std::vector<uint8_t> der(kPrivateDer.size());
  ASSERT_EQ(qrvsign_GetPrivateKeyBuffer(session_.get(), key.get(), der.data(), der.size()), KST_OK);
  EXPECT_EQ(der, kPrivateDer);

  QrvPublicKey* p = nullptr;
  ASSERT_EQ(qrvsign_GeneratePublicKey(session_.get(), key.get(), &p), KST_OK);
  QrvPublicKeyPtr derived(p);
  uint32_t n = 0;
  ASSERT_EQ(qrvsign_GetPublicKeyBufferSize(session_.get(), p, &n), KST_OK);
  std::vector<uint8_t> pubDer(n);
  ASSERT_EQ(qrvsign_GetPublicKeyBuffer(session_.get(), p, pubDer.data(), n), KST_OK);
  EXPECT_EQ(pubDer, kPublicDer);
  // p can be reused because derived already owns the first record.
  ASSERT_EQ(qrvsign_GetPublicKeyFromBuffer(session_.get(), kPublicDer.data(), kPublicDer.size(), &p), KST_OK);
  QrvPublicKeyPtr pub(p);

  struct Case { std::string msg, sig; };
  const Case cases[] = {
      {"", "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"vector 323", "00f76fc95b6b52b8557ede0ba16664e6c947ee669f846e96a115f94fffab3f59e3b7fde8da2736884d14ef8d1f13513e3d14d1cc686ce3450e49ed9cb84c7e01"},
      {"vector 697", "639b8c490f80e8d8e6a84e7e111d29c14fbb1ee694e745119721bdb2962d8a99002143e0c53f78bdf347ae198374f1cee48d251d0cca4c50992840cb57413f03"},
  };
  // Each signature is checked both ways: the library must produce these bytes and must also accept
  // them when they come from elsewhere.
  for (const Case& c : cases) {
    uint8_t sig[QRVSIGN_SIGNATURE_BYTES];
    ASSERT_EQ(qrvsign_Sign(key.get(), c.msg.data(), c.msg.size(), sig), KST_OK) << c.msg;
    EXPECT_EQ(std::vector<uint8_t>(sig, sig + sizeof sig), Hex(c.sig)) << c.msg;
    std::vector<uint8_t> fixed = Hex(c.sig);
    EXPECT_EQ(qrvsign_Verify(pub.get(), c.msg.data(), c.msg.size(), fixed.data(), fixed.size()), KST_OK) << c.msg;
    // Byte 40 is in s, the second half of the signature; a single changed bit there must be
    // refused.
    fixed[40] ^= 0x08;
    EXPECT_EQ(qrvsign_Verify(pub.get(), c.msg.data(), c.msg.size(), fixed.data(), fixed.size()),
              KST_SP_E_IDENTITY) << c.msg;
  }
}

TEST_F(SignVectorsTest, ProtectedKeyAndPasswordFormOpen) {
  std::vector<uint8_t> machineKey;
  // Bytes 0x40 to 0x5f, 32 in all, the shortest machine key file the library accepts.
  for (uint8_t b = 0x40; b < 0x60; ++b) machineKey.push_back(b);
  test_SetEnv("KST_MACHINE_KEY_FILE", WriteKeyFile("machine.key", machineKey).c_str());
  const std::vector<uint8_t> sealed = Hex(
      "4b53504b010000000102030405060708090a0b0c730221fcffe7f27701a61e375a08ae4f2161864523d1906c031b"
      "9978d7a6d4ad468106f63af2570bec18c8cf4c0b569f32d313685c2c2906f1eb7d8d10c6ef04");
  std::vector<uint8_t> out;
  bool wasProtected = false;
  ASSERT_EQ(qrvsign_UnprotectPrivateKeyBuffer(session_.get(), sealed.data(), sealed.size(), &out,
                                              &wasProtected), KST_OK);
  EXPECT_TRUE(wasProtected);
  EXPECT_EQ(out, kPrivateDer);
  // The same bytes through the key loader, which opens the protection itself and then parses the
  // DER.
  EXPECT_TRUE(LoadPrivate(sealed));

  std::string site = "0123456789abcdef-site-password-key";
  test_SetEnv("KST_PASSWORD_KEY_FILE",
              WriteKeyFile("password.key", std::vector<uint8_t>(site.begin(), site.end())).c_str());
  const std::vector<uint8_t> form =
      Hex("d5d87b6a5551ef89bfe639be327d5373d5b704b1eb428ffc37de7b21848093fdb4b559534ea45fd1");
  uint8_t buf[QRVSIGN_PASSWORD_BYTES];
  ASSERT_EQ(qrvsign_Encrypt("Secret-123", buf, sizeof buf), KST_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), form);  // the form is deterministic
  // Decrypt works in place, so the constant is copied into buf first. Opening the fixed form,
  // rather than the one just made, shows that a form from another build can be read.
  std::copy(form.begin(), form.end(), buf);
  ASSERT_EQ(qrvsign_Decrypt(buf, sizeof buf), KST_OK);
  // Comparing as a C string relies on the zero that Decrypt leaves after the text.
  EXPECT_STREQ(reinterpret_cast<const char*>(buf), "Secret-123");
}

}  // namespace
