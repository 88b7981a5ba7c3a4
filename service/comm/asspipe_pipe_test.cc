/*
 * Sets up a real work queue, network object and pipe from files and registry values that the tests
 * write, to check asspipe_Init as a whole. The fixture prepares the site file, the server key, the
 * queue and the network object; each test then makes the agent's keys and calls asspipe_Init. One
 * test takes the good path, one replaces the protected key with a bare one, and one damages a
 * single input per round and expects message 0x57 and no pipe.
 */
#include "service/comm/asspipe_pipe.h"

#include "libs/sign/sign.h"
#include "libs/spipe/spipe.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/comm_test_env.h"

namespace {

// WriteFile is made public because the lambdas of the case table call it through a PipeSetupTest
// pointer, which protected access from the derived test class would not allow.
class PipeSetupTest : public CommTestEnv {
 public:
  using CommTestEnv::WriteFile;

 protected:
  void SetUp() override {
    CommTestEnv::SetUp();
    // Cleared so that a handle found after asspipe_Init can only come from that call.
    hSpipe = nullptr;
    // The entries form a chain: DefaultSite names the section Main, whose MasterSiteServer names
    // the section Srv1 with the address and port.
    WriteFile("SiteInfo.ini",
              "[SiteInfo]\nDefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n"
              "[Srv1]\nAddress=127.0.0.1\nHttpsPort=8443\n");
    // A real public key, unlike the filler bytes of the key tests, because here it is handed to
    // the pipe.
    WriteFile("srpubkey.bin", ServerKey());
    ASSERT_EQ(agent_CreateWorkQueue(), KST_OK);
    ASSERT_EQ(agent_CreateNet(), KST_OK);
  }
  // Released in the reverse order of creation: the pipe uses the network object and the queue, and
  // the network object uses the queue.
  void TearDown() override {
    kst_ignore(qvSPIPE_Release(static_cast<QvSpipe*>(hSpipe)), "tear-down");
    qvNET_Release(static_cast<QvNet*>(hNet));
    kst_ignore(qvWQ_Release(hWorkQueue), "tear-down");
    CommTestEnv::TearDown();
  }
  // Makes a new pair on each call and keeps only the encoded public half, which is enough for a
  // set-up without any exchange. The checks are EXPECT because ASSERT may only stand in functions
  // returning void.
  static std::string ServerKey() {
    QrvSignSession* s = nullptr;
    EXPECT_EQ(qrvsign_CreateSignSession(&s), KST_OK);
    QrvSignSessionPtr session(s);
    QrvPrivateKey* k = nullptr;
    EXPECT_EQ(qrvsign_GeneratePrivateKey(s, 1024, 1, 0, &k), KST_OK);
    QrvPrivateKeyPtr priv(k);
    QrvPublicKey* p = nullptr;
    EXPECT_EQ(qrvsign_GeneratePublicKey(s, k, &p), KST_OK);
    QrvPublicKeyPtr pub(p);
    uint32_t n = 0;
    EXPECT_EQ(qrvsign_GetPublicKeyBufferSize(s, p, &n), KST_OK);
    std::string der(n, '\0');
    EXPECT_EQ(qrvsign_GetPublicKeyBuffer(s, p, reinterpret_cast<uint8_t*>(der.data()), n), KST_OK);
    return der;
  }
  bool ErrorLogged(uint32_t n) const {
    for (const auto& e : errors)
      if (e.nMessage == n) return true;
    return false;
  }
};

TEST_F(PipeSetupTest, PipeTakesEveryOption) {
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  ASSERT_EQ(asspipe_Init(), KST_OK);
  EXPECT_NE(hSpipe, nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(asspipe_SetAgentGuid(L"{0000000A-0000-0000-0000-000000000000}"), KST_OK);
  EXPECT_NE(asspipe_SetAgentGuid(L""), KST_OK);  // the pipe refuses an empty GUID
}

// The older state is imitated by unprotecting the generated key and writing it back bare. Its size
// value is rewritten as well, since asspipe_ReadKeyValue makes its room from it.
TEST_F(PipeSetupTest, KeyOfAnEarlierInstallationWithoutProtection) {
  ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
  std::vector<uint8_t> stored, bare;
  uint32_t read = 0;
  ASSERT_EQ(asspipe_ReadKeyValue(L"SecKeyBuffSize", L"AgentSecretKey", &stored, &read), KST_OK);
  ASSERT_EQ(asspipe_UnprotectAgentKey(stored, &bare), KST_OK);
  RegKey key;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &key), KST_OK);
  ASSERT_EQ(reg_SetBinary(&key, L"AgentSecretKey", std::string(bare.begin(), bare.end())), KST_OK);
  ASSERT_EQ(reg_SetDword(&key, L"SecKeyBuffSize", uint32_t(bare.size())), KST_OK);
  EXPECT_EQ(asspipe_Init(), KST_OK);
}

TEST_F(PipeSetupTest, EachFailureStopsWithMessage57AndLeavesNoPipe) {
  // Each entry damages one input after a complete preparation. The two site file cases fail at
  // different places: the empty file in asspipe_Init's own check, the one without a server when
  // the pipe is given the text.
  const struct {
    const char* name;
    std::function<void(PipeSetupTest*)> breakIt;
  } cases[] = {
      {"empty site file", [](PipeSetupTest* t) { t->WriteFile("SiteInfo.ini", ""); }},
      {"site file without a server",
       [](PipeSetupTest* t) { t->WriteFile("SiteInfo.ini", "[SiteInfo]\nVersion=1\n"); }},
      {"no registry key", [](PipeSetupTest*) { EXPECT_EQ(reg_DeleteTree(REG_HKLM, ASSPIPE_AGENT_KEY), KST_OK); }},
      {"no private key size",
       [](PipeSetupTest*) {
         RegKey k;
         EXPECT_EQ(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &k), KST_OK);
         EXPECT_EQ(reg_DeleteValue(&k, L"SecKeyBuffSize"), KST_OK);
       }},
      {"damaged private key",
       [](PipeSetupTest*) {
         RegKey k;
         EXPECT_EQ(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &k), KST_OK);
         EXPECT_EQ(reg_SetBinary(&k, L"AgentSecretKey", "KSPK\x01\0\0\0garbage"), KST_OK);
       }},
      {"no server key",
       [](PipeSetupTest*) {
         RegKey k;
         EXPECT_EQ(reg_OpenKey(REG_HKLM, ASSPIPE_AGENT_KEY, &k), KST_OK);
         // Only the value goes and its size stays, so this fails late, after the pipe has already
         // taken the private key.
         EXPECT_EQ(reg_DeleteValue(&k, L"ServerPublicKey"), KST_OK);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Site file and registry key are put back for each round, as the round before left one of them
    // damaged.
    WriteFile("SiteInfo.ini",
              "[SiteInfo]\nDefaultSite=Main\n[Main]\nMasterSiteServer=Srv1\n"
              "[Srv1]\nAddress=127.0.0.1\nHttpsPort=8443\n");
    kst_ignore(reg_DeleteTree(REG_HKLM, ASSPIPE_AGENT_KEY), "each case starts without the key, which may be missing");
    ASSERT_EQ(asspipe_GenerateKeys(), KST_OK);
    // Without this the 0x57 of an earlier round would satisfy the check below.
    errors.clear();
    c.breakIt(this);
    EXPECT_EQ(asspipe_Init(), KST_E_FAIL);
    EXPECT_TRUE(ErrorLogged(0x57));
    EXPECT_EQ(hSpipe, nullptr);
  }
}

}  // namespace
