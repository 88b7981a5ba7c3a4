/*
 * Runs the key functions against the fixture's registry and agent directory and checks them by
 * reading the stored values and files back. Tests that need a stored pair write "srpubkey.bin"
 * first, because asspipe_GenerateKeys fails without it. The queue tests then look at the order of
 * the package types and the file names of the head package. The last two tests bypass
 * asspipe_GenerateKeys and supply the registry values or the key bytes themselves.
 */
#include "service/comm/asspipe_keys.h"

#include "libs/sign/sign.h"
#include "service/comm/comm_test_env.h"

namespace {

namespace fs = std::filesystem;

class KeysTest : public CommTestEnv {
 protected:
  // A missing key and a missing value come back as different marker texts, so a test can tell
  // "nothing was ever created" from "the key is there but lacks this value".
  std::string Value(const wchar_t* name) {
    RegKey key;
    std::string v;
    if (kst_failed(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) return "<no key>";
    if (kst_failed(reg_GetBinary(&key, name, &v))) return "<missing>";
    return v;
  }
  // Gives 0 when the key cannot be opened; a value missing under an existing key fails the test
  // here.
  uint32_t Size(const wchar_t* name) {
    RegKey key;
    uint32_t v = 0;
    if (kst_succeeded(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key))) { EXPECT_EQ(reg_GetDword(&key, name, &v), KST_OK); }
    return v;
  }
  // The names are copied out during the walk, so nothing returned points into the list once
  // qvSLL_LockRelease was called.
  std::vector<std::string> FileNames(File2SendItem* p) {
    std::vector<std::string> out;
    for (void* n = qvSLL_XGetHead(p->pFileList, 1, 1); n; n = qvLL_XGetNext(n))
      out.push_back(text_WideToUtf8(static_cast<File2SendFile*>(n)->szName));
    qvSLL_LockRelease(p->pFileList);
    return out;
  }
  // 44 bytes that are only stored and compared, so they need not form a usable key.
  const std::string serverKey = std::string("\x30\x2a\x30\x05", 4) + std::string(40, 'S');
};

TEST_F(KeysTest, FirstStartStoresAProtectedKeyPair) {
  WriteFile("srpubkey.bin", serverKey);
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);

  const std::string sealed = Value(L"AgentSecretKey");
  const auto* sb = reinterpret_cast<const uint8_t*>(sealed.data());
  // The registry must hold the protected form, and "SecKeyBuffSize" its length rather than the
  // bare key's, since asspipe_ReadKeyValue makes its room from that size.
  ASSERT_TRUE(qrvsign_IsProtectedKeyBuffer(sb, static_cast<uint32_t>(sealed.size())));
  EXPECT_EQ(Size(L"SecKeyBuffSize"), sealed.size());
  EXPECT_EQ(ReadFile(Path("agseckey.bin")), sealed);
  // Only the group and others bits are tested; the owner's own rights are left open.
  const fs::perms open = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(Path("agseckey.bin")).permissions() & open, fs::perms::none);
  EXPECT_EQ(Value(L"ServerPublicKey"), serverKey);
  EXPECT_EQ(Size(L"ServerPubKeyBuffSize"), serverKey.size());

  // The stored key opens and belongs to the stored public key.
  std::vector<uint8_t> bare;
  ASSERT_EQ(asspipe_UnprotectAgentKey(std::vector<uint8_t>(sb, sb + sealed.size()), &bare), KST_OK);
  QrvSignSession* s = nullptr;
  ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
  // The owners are declared in the order session, private key, public key, so they are destroyed
  // in reverse and the session outlives the keys made with it.
  QrvSignSessionPtr session(s);
  QrvPrivateKey* k = nullptr;
  ASSERT_EQ(qrvsign_GetPrivateKeyFromBuffer(s, bare.data(), static_cast<uint32_t>(bare.size()), &k),
            KST_OK);
  QrvPrivateKeyPtr priv(k);
  QrvPublicKey* p = nullptr;
  // The public key is derived afresh from the unprotected private key; its encoding being equal to
  // "AgentPublicKey" proves the two stored halves belong together without signing anything.
  ASSERT_EQ(qrvsign_GeneratePublicKey(s, k, &p), KST_OK);
  QrvPublicKeyPtr pub(p);
  uint32_t n = 0;
  ASSERT_EQ(qrvsign_GetPublicKeyBufferSize(s, p, &n), KST_OK);
  std::string pubDer(n, '\0');
  ASSERT_EQ(qrvsign_GetPublicKeyBuffer(s, p, reinterpret_cast<uint8_t*>(pubDer.data()), n), KST_OK);
  EXPECT_EQ(Value(L"AgentPublicKey"), pubDer);
  EXPECT_EQ(Size(L"PubKeyBuffSize"), n);
  // The bare key is nowhere at rest.
  EXPECT_EQ(ReadFile(Path("agseckey.bin")).find(std::string(bare.begin(), bare.end())),
            std::string::npos);
  EXPECT_TRUE(Logged(0x1F) && Logged(0x21));
}

// A file that is too long is shortened, not refused: of 2000 bytes the first KST_MAX_SERVER_PUBKEY
// are stored, and the size value gives the shortened length.
TEST_F(KeysTest, ServerKeyFileIsReadOnceUpToItsLimit) {
  WriteFile("srpubkey.bin", std::string(2000, 'k'));
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  EXPECT_EQ(Value(L"ServerPublicKey"), std::string(KST_MAX_SERVER_PUBKEY, 'k'));
  EXPECT_EQ(Size(L"ServerPubKeyBuffSize"), KST_MAX_SERVER_PUBKEY);
}

TEST_F(KeysTest, MissingOrEmptyServerKeyFailsFirstStartAndStoresNothing) {
  // The round without a file has to come first, as the empty file written by the second round
  // stays in the directory.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "no file");
    if (empty) WriteFile("srpubkey.bin", "");
    EXPECT_LT(asspipe_GenerateKeys(), 0);
    // "<no key>" rather than "<missing>": the failed call has not even created the registry key.
    EXPECT_EQ(Value(L"AgentSecretKey"), "<no key>");
  }
}

TEST_F(KeysTest, ServerKeyForThePipe) {
  WriteFile("srpubkey.bin", serverKey);
  uint8_t buf[100];
  uint32_t size = sizeof buf;
  EXPECT_EQ(asspipe_GetServerPubKey(buf, &size), KST_E_FAIL);  // nothing stored yet
  // A failure leaves the caller's size alone, so it still says 100 and can be used for the next
  // call as it is.
  EXPECT_EQ(size, sizeof buf);
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  ASSERT_EQ(asspipe_GetServerPubKey(buf, &size), KST_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), serverKey);
  // The size is both input and output: the call before left 44 in it, so it is set again, and
  // min(44, 10) gives 10.
  size = 10;  // a smaller room gets the first bytes
  ASSERT_EQ(asspipe_GetServerPubKey(buf, &size), KST_OK);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), serverKey.substr(0, 10));
}

// "PropsVersion" is queued first, so finding it last shows that the key package went to the head.
// The second key package takes out the unsent first one through the nDroppedBy rule of its type,
// so three calls leave two packages.
TEST_F(KeysTest, PublicKeyPackageGoesFirstAndReplacesAnUnsentOne) {
  WriteFile("srpubkey.bin", serverKey);
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  WriteFile("FullProps.ini", "[System]\n");
  ASSERT_EQ(TestQueuePropsVersion(L"3"), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"AgentPubKey", L"PropsVersion"}));
  EXPECT_EQ(FileNames(Head()), (std::vector<std::string>{"Props.ini", "agpubkey.bin"}));
  EXPECT_EQ(ReadFile(Path("agpubkey.bin")), Value(L"AgentPublicKey"));

  // A sent one stays; the new one still goes in front.
  Head()->bSent = 1;
  // The duplicate check looks at unsent packages only, so the one marked as sent is not dropped
  // and the queue grows to three.
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  EXPECT_EQ(QueueTypes(), (std::vector<std::wstring>{L"AgentPubKey", L"AgentPubKey", L"PropsVersion"}));
}

// Without "FullProps.ini" the package is still queued, carrying the key file alone; missing
// properties do not hold up the registration.
TEST_F(KeysTest, PublicKeyPackageWithoutPropertiesYet) {
  WriteFile("srpubkey.bin", serverKey);
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  ASSERT_EQ(asspipe_QueueAgentPubKey(), KST_OK);
  EXPECT_EQ(FileNames(Head()), std::vector<std::string>{"agpubkey.bin"});
}

// "agpubkey.bin" is written from the registry, so with no stored key the call fails before
// anything reaches the queue.
TEST_F(KeysTest, PublicKeyPackageNeedsTheStoredKey) {
  EXPECT_LT(asspipe_QueueAgentPubKey(), 0);
  EXPECT_TRUE(QueueTypes().empty());
}

TEST_F(KeysTest, KeyValuesAsStartUpReadsThem) {
  RegKey key;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key), KST_OK);
  std::vector<uint8_t> out;
  // Starts at 7 so that the 0 expected below must have been written by the call.
  uint32_t read = 7;
  EXPECT_EQ(asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &out, &read), KST_E_NOT_FOUND);
  EXPECT_EQ(read, 0u);
  // With the size present but the key value absent the code changes to KST_E_FAIL; asspipe_Init
  // picks its log text by this difference.
  ASSERT_EQ(reg_SetDword(&key, L"SecKeyBuffSize", 4), KST_OK);
  EXPECT_EQ(asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &out, &read), KST_E_FAIL);
  // The size 4 gives room for 4 + 1 = 5 bytes, and the 6 bytes stored here do not fit.
  ASSERT_EQ(reg_SetBinary(&key, L"AgentSecretKey", "123456"), KST_OK);  // larger than its size
  EXPECT_EQ(asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &out, &read), KST_E_FAIL);
  ASSERT_EQ(reg_SetBinary(&key, L"AgentSecretKey", "1234"), KST_OK);
  ASSERT_EQ(asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &out, &read), KST_OK);
  // The spare byte of the room is not part of the result: exactly the four stored bytes come back.
  EXPECT_EQ(std::string(out.begin(), out.end()), "1234");
}

TEST_F(KeysTest, UnprotectedKeyOfAnEarlierInstallationIsUsedAsItStands) {
  QrvSignSession* s = nullptr;
  ASSERT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
  QrvSignSessionPtr session(s);
  QrvPrivateKey* k = nullptr;
  // The key is encoded straight from the library and never protected, so asspipe_UnprotectAgentKey
  // has to recognise that and return the same bytes with success.
  ASSERT_EQ(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k), KST_OK);
  QrvPrivateKeyPtr priv(k);
  uint32_t n = 0;
  ASSERT_EQ(qrvsign_GetPrivateKeyBufferSize(s, k, &n), KST_OK);
  std::vector<uint8_t> der(n);
  ASSERT_EQ(qrvsign_GetPrivateKeyBuffer(s, k, der.data(), n), KST_OK);
  std::vector<uint8_t> bare;
  ASSERT_EQ(asspipe_UnprotectAgentKey(der, &bare), KST_OK);
  EXPECT_EQ(bare, der);
}

}  // namespace
