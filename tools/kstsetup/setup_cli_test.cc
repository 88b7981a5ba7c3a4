// The installer's command line: modes, values, path variables, the password form, and the
// paths it refuses.
#include "tools/kstsetup/setup_cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "libs/sign/sign.h"
#include "tools/kstsetup/setup_run.h"

namespace {

// Answers for ProgramFilesDir alone. The empty reply for CommonFilesDir makes the parser use the
// platform default, which the "/usr/local/K" case relies on. The text is captured by value because
// the reader outlives this call.
SetupRegReader Reg(std::wstring programFiles) {
  return [programFiles](const std::wstring& name) { return name == L"ProgramFilesDir" ? programFiles : L""; };
}

bool Parse(std::vector<std::string> args, SetupOptions* o, SetupRegReader reg = Reg(L"/srv/programs")) {
  // The parser ignores index 0, so without a program name in front the first option of each case
  // would be lost.
  args.insert(args.begin(), "kstsetup");
  return setup_ParseCommandLine(args, reg, o);
}

TEST(SetupCliTest, ModesAndValues) {
  struct Case {
    std::vector<std::string> args;
    SetupMode mode;
    std::string path;
    uint32_t nShowUi;
  } cases[] = {
      {{"/INSTALL"}, SetupMode::Install, "", 1},
      {{"-install", "/showui=0"}, SetupMode::Install, "", 0},
      {{"/installation-please"}, SetupMode::Install, "", 1},  // the option's own length counts
      {{"/remove", "stray", "/ShowUI=2"}, SetupMode::Remove, "", 2},
      {{"/installpath=/opt/Kst/"}, SetupMode::None, "/opt/Kst", 1},
      {{"/install", "/installpath=<PROGRAM_FILES_DIR>/KSTAgent"}, SetupMode::Install, "/srv/programs/KSTAgent", 1},
      {{"/install", "/installpath=<SYSTEM_DRIVE>/opt/A"}, SetupMode::Install, "/opt/A", 1},
      {{"/install", "/installpath=<PROGRAM_FILES_COMMON_DIR>/K"}, SetupMode::Install, "/usr/local/K", 1},
      {{"/install", "/installpath=drive=/opt/B"}, SetupMode::Install, "/opt/B", 1},
  };
  // A fresh SetupOptions for each case keeps one case's values from hiding a field that the next
  // one fails to set.
  for (const Case& c : cases) {
    SetupOptions o;
    ASSERT_TRUE(Parse(c.args, &o)) << c.args[0];
    EXPECT_EQ(o.mode, c.mode) << c.args[0];
    EXPECT_EQ(o.szInstallPath, c.path) << c.args.back();
    EXPECT_EQ(o.nShowUi, c.nShowUi) << c.args.back();
  }
  SetupOptions o;
  ASSERT_TRUE(Parse({"/remove", "/module=Push", "/user=adm", "/domain=LOCAL"}, &o));
  EXPECT_EQ(o.szModule, "Push");
  EXPECT_EQ(o.szUser, L"adm");
  EXPECT_EQ(o.szDomain, L"LOCAL");
}

// Covers the ways to a false result: no known option on the line, an unknown variable, a path that
// is relative or otherwise unusable, a quote in the module name and a malformed password.
TEST(SetupCliTest, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"stray", "/other"},
      {"/install", "/installpath=<program_files_dir>/x"},  // names keep their case
      {"/install", "/installpath=<TEMP>/x"},
      {"/install", "/installpath=relative/x"},
      {"/install", "/installpath=/opt/a/../b"},
      {"/install", "/installpath=/opt/a\nb"},
      {"/install", "/installpath=/opt/\"q\""},
      {"/install", "/installpath=/"},
      {"/install", "/serverkey=key.bin"},
      {"/install", "/module=a\"b"},
      {"/install", "/password=0g"},
  };
  for (const auto& args : cases) {
    SetupOptions o;
    EXPECT_FALSE(Parse(args, &o)) << (args.empty() ? "(none)" : args.back());
  }
  // A program-files value that makes an unusable path is refused as well.
  SetupOptions o;
  // Expansion itself succeeds here, so the refusal has to come from the target check that follows
  // it. The next case builds 1 + 600 + 2 = 603 characters, over the limit of 520, and so falls
  // back to the text with its brackets.
  EXPECT_FALSE(Parse({"/install", "/installpath=<PROGRAM_FILES_DIR>/x"}, &o, Reg(L"../up")));
  // A result of 520 characters or more stays as written, which holds "<" and is refused.
  EXPECT_FALSE(Parse({"/install", "/installpath=<PROGRAM_FILES_DIR>/x"}, &o, Reg(L"/" + std::wstring(600, L'a'))));
}

// Gives each test its own directory with two different key files and points KST_PASSWORD_KEY_FILE
// at the first. Encrypting and parsing both find their key through that variable, so a test
// changes keys by changing the environment.
class SetupPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/kst-setup-pw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/key", std::ios::binary) << "0123456789abcdef0123456789abcdef";
    std::ofstream(dir_ + "/other", std::ios::binary) << "another key of at least 16 bytes";
    setenv("KST_PASSWORD_KEY_FILE", (dir_ + "/key").c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole process; left set, it would point later tests at a deleted
    // file.
    unsetenv("KST_PASSWORD_KEY_FILE");
    std::filesystem::remove_all(dir_);
  }
  // Builds the text a user would pass to "/password=": the encrypted block as two hex digits per
  // byte, so its length is twice QRVSIGN_PASSWORD_BYTES whatever the password's length.
  std::string Form(const std::string& password) {
    uint8_t form[QRVSIGN_PASSWORD_BYTES];
    EXPECT_EQ(qrvsign_Encrypt(password, form, sizeof form), KST_OK);
    std::string hex;
    for (uint8_t b : form) {
      // Two digits and the closing zero that snprintf writes.
      char h[3];
      snprintf(h, sizeof h, "%02X", b);
      hex += h;
    }
    return hex;
  }
  std::string dir_;
};

TEST_F(SetupPasswordTest, TheFormIsDecodedWithTheKeyOfTheSetting) {
  // The two bytes C3 A9 are one UTF-8 character, so seven bytes must come back as six wide
  // characters. This shows that the decrypted text is read as UTF-8.
  std::string form = Form("s3cr\xc3\xa9t");
  SetupOptions o;
  ASSERT_TRUE(Parse({"/install", "/password=" + form}, &o));
  EXPECT_EQ(o.szPassword, L"s3cr\u00e9t");
  // The same form is parsed again in the same process, so this holds only while the key is looked
  // up anew for each call and not cached.
  setenv("KST_PASSWORD_KEY_FILE", (dir_ + "/other").c_str(), 1);
  EXPECT_FALSE(Parse({"/install", "/password=" + form}, &o)) << "another key decrypted it";
  unsetenv("KST_PASSWORD_KEY_FILE");
  EXPECT_FALSE(Parse({"/install", "/password=" + form}, &o)) << "no key, yet decrypted";
  EXPECT_FALSE(Parse({"/install", "/password=" + form.substr(0, 40)}, &o)) << "a cut form";
}

}  // namespace

namespace {

// The unit name must be a whole path component, ended by a slash or the end of the line. A process
// in a group below the unit therefore counts, while "qrvmagent32.service-old" does not. The second
// case also shows that one matching line among several is enough.
TEST(SetupScopeTest, TheAgentsOwnUnitIsRecognisedInTheControlGroupList) {
  EXPECT_TRUE(setup_InAgentUnit("0::/system.slice/qrvmagent32.service\n"));
  EXPECT_TRUE(setup_InAgentUnit("1:name=systemd:/system.slice/qrvmagent32.service/helper\n0::/x\n"));
  EXPECT_FALSE(setup_InAgentUnit("0::/user.slice/user-0.slice/session-3.scope\n"));
  EXPECT_FALSE(setup_InAgentUnit("0::/system.slice/qrvmagent32.service-old\n"));
  EXPECT_FALSE(setup_InAgentUnit("0::/system.slice/run-r1.scope\n"));
  EXPECT_FALSE(setup_InAgentUnit(""));
}

}  // namespace
