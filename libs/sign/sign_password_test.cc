// The installer's password form.
#include "libs/sign/sign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/env_test_util.h"

namespace fs = std::filesystem;

namespace {

// Checks the password form from outside: round trips at the length limits, unrelated output for
// similar passwords, and refusal under wrong keys or after damage. The fixture gives each test its
// own folder and key file and names that file in KST_PASSWORD_KEY_FILE, which the library reads on
// each call, so a test can switch keys midway.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kst-pw-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    key_ = WriteKey("key", "0123456789abcdef-secret-of-this-site");
    test_SetEnv("KST_PASSWORD_KEY_FILE", key_.string().c_str());
  }
  void TearDown() override {
    test_UnsetEnv("KST_PASSWORD_KEY_FILE");
    fs::remove_all(dir_);
  }
  fs::path WriteKey(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_, key_;
};

TEST_F(PasswordTest, EncryptThenDecryptGivesTheText) {
  // Empty, 7 bytes with a non-ASCII letter, and 31 bytes, the longest that still leaves room for
  // the terminator.
  for (std::string pw : {std::string(), std::string("s3cr\xC3\xA9t"), std::string(31, 'x')}) {
    uint8_t buf[QRVSIGN_PASSWORD_BYTES];
    ASSERT_EQ(qrvsign_Encrypt(pw, buf, sizeof buf), KST_OK);
    if (!pw.empty()) {
      EXPECT_NE(std::memcmp(buf, pw.data(), pw.size()), 0);
    }
    ASSERT_EQ(qrvsign_Decrypt(buf, sizeof buf), KST_OK) << pw;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), pw);
    // Covers the last 8 bytes too: the text fills only 32 of the 40, and Decrypt zeroes the rest.
    for (size_t i = pw.size(); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;
  }
  uint8_t buf[QRVSIGN_PASSWORD_BYTES];
  EXPECT_EQ(qrvsign_Encrypt(std::string(32, 'x'), buf, sizeof buf), KST_E_INVALID_ARG);
  EXPECT_EQ(qrvsign_Decrypt(buf, 39), KST_E_INVALID_ARG);
}

TEST_F(PasswordTest, PasswordsDifferingInOneByteShareNoKeyStream) {
  uint8_t a[QRVSIGN_PASSWORD_BYTES], b[QRVSIGN_PASSWORD_BYTES];
  ASSERT_EQ(qrvsign_Encrypt("password-A", a, sizeof a), KST_OK);
  ASSERT_EQ(qrvsign_Encrypt("password-B", b, sizeof b), KST_OK);
  // A plain key stream would make these differ in one byte only.
  int differing = 0;
  for (size_t i = 0; i < sizeof a; ++i) differing += a[i] != b[i];
  // Unrelated bytes match about once in 256, so nearly all 40 should differ and the bound is far
  // from chance.
  EXPECT_GT(differing, 8);
}

TEST_F(PasswordTest, MissingOrWrongKeyFails) {
  uint8_t form[QRVSIGN_PASSWORD_BYTES];
  ASSERT_EQ(qrvsign_Encrypt("hunter2", form, sizeof form), KST_OK);

  struct Case { const char* what; std::string keyFile; };
  // Long enough to load, so this case fails at the integrity check, not at the key file.
  fs::path other = WriteKey("other", "another-site-key-of-enough-length");
  fs::path tiny = WriteKey("tiny", "short");
  for (const Case& c : {Case{"no setting", ""}, Case{"no file", (dir_ / "absent").string()},
                        Case{"other key", other.string()}, Case{"short key", tiny.string()}}) {
    if (c.keyFile.empty()) test_UnsetEnv("KST_PASSWORD_KEY_FILE");
    else test_SetEnv("KST_PASSWORD_KEY_FILE", c.keyFile.c_str());
    uint8_t buf[QRVSIGN_PASSWORD_BYTES];
    std::memcpy(buf, form, sizeof buf);
    EXPECT_TRUE(kst_failed(qrvsign_Decrypt(buf, sizeof buf))) << c.what;
    // A failed call must leave zeros, not the old form, for a caller that ignores the status.
    EXPECT_EQ(std::count(buf, buf + sizeof buf, 0), static_cast<long>(sizeof buf)) << c.what;
  }
  // Without this the short key would still be set, and its own KST_E_CORRUPT would let the loop
  // below pass for the wrong reason.
  test_SetEnv("KST_PASSWORD_KEY_FILE", key_.string().c_str());
  // A damaged byte anywhere is caught, never decoded to another password.
  for (size_t pos = 0; pos < sizeof form; ++pos) {
    uint8_t buf[QRVSIGN_PASSWORD_BYTES];
    std::memcpy(buf, form, sizeof buf);
    // Positions 0 to 7 hit the stored IV, 8 to 39 the encrypted text.
    buf[pos] ^= 0x10;
    EXPECT_EQ(qrvsign_Decrypt(buf, sizeof buf), KST_E_CORRUPT) << pos;
  }
}

}  // namespace
