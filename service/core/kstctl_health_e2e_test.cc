// kstctl's health verbs against the agent program and kstserver on loopback: the exit codes of
// `checkin --wait` and `status` while the server serves and after it stopped, and the JSON form
// of the status read back by a parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/process.h"
#include "service/agent_e2e_test_util.h"
#include "platform/service.h"
#include "server/kstserver_test_process.h"
#include "service/testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A flat JSON object of strings, numbers and booleans, as `kstctl status --json` prints it;
// false on anything else. Numbers and booleans keep their text.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* out) {
  size_t i = 0;
  auto ws = [&] { while (i < text.size() && isspace((unsigned char)text[i])) ++i; };
  auto str = [&](std::string* s) {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        if (text[i] == 'u') {
          if (i + 4 >= text.size()) return false;
          *s += char(std::stoi(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
          continue;
        }
      }
      *s += text[i];
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  ws();
  if (i >= text.size() || text[i++] != '{') return false;
  for (;;) {
    ws();
    std::string key, value;
    if (!str(&key)) return false;
    ws();
    if (i >= text.size() || text[i++] != ':') return false;
    ws();
    if (i < text.size() && text[i] == '"') {
      if (!str(&value)) return false;
    } else {
      while (i < text.size() && (isalnum((unsigned char)text[i]) || text[i] == '-')) value += text[i++];
      if (value.empty()) return false;
    }
    (*out)[key] = value;
    ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') ++i;
    else return false;
    ws();
    return i == text.size();
  }
}

class KstctlHealthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    for (const char* p : {"/server/kstserver", "/service/kstsvc" KST_TEST_EXE, "/service/agentres" KST_TEST_DLL, "/tools/kstctl/kstctl" KST_TEST_EXE})
      ASSERT_TRUE(fs::exists(bin_ + p)) << bin_ + p;
    root_ = test_MakeTempDir("kst-health-e2e-");
    ASSERT_FALSE(root_.empty());
    agent_ = root_ + "/agent";
    server_ = root_ + "/server";
    fs::create_directories(agent_);
    e2e_PointAgentAt(root_);
    test_UnsetEnv("NOTIFY_SOCKET");
    ASSERT_EQ(kstservertest_Run(Server(), {"init", server_}), 0u);
    StartServer(false);
    fs::copy_file(bin_ + "/service/kstsvc" KST_TEST_EXE, agent_ + "/kstsvc");
    fs::copy_file(bin_ + "/service/agentres" KST_TEST_DLL, agent_ + "/agentres" KST_TEST_DLL);
    fs::copy_file(server_ + "/srpubkey.bin", agent_ + "/srpubkey.bin");
    // The site file points at the port the server got.
    std::ofstream(agent_ + "/SiteInfo.ini", std::ios::binary)
        << "[SiteInfo]\r\nDefaultSite=Local\r\nVersion=1\r\n[Local]\r\nMasterSiteServer=S\r\n"
           "[S]\r\nAddress=127.0.0.1\r\nHttpsPort=" << port_ << "\r\nAgentHttpPort=1\r\n";
    std::ofstream(agent_ + "/Agent.ini", std::ios::binary)
        << "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\n"
           "NetworkServerTimeout=5\r\n";
  }
  void TearDown() override {
    if (agentProc_.nPid && !agentProc_.bReaped) {
      Kstctl({"stop"});  // the wait below decides
      if (pproc_Wait(agentProc_, 15000) != KST_OK) kst_ignore(pproc_Terminate(agentProc_), "test clean-up");
    }
    if (serverProc_.nPid && !serverProc_.bReaped) kst_ignore(pproc_Terminate(serverProc_), "test clean-up");
    for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_LOG_DIR", "KST_EVENTLOG_FILE", "KST_FAMILY"})
      test_UnsetEnv(v);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Server() const { return bin_ + "/server/kstserver"; }
  void StartServer(bool bSamePort) {
    // The agent's site file names the port the server was made with: keep it across restarts.
    ASSERT_TRUE(kstservertest_Start(Server(), server_, {}, {}, bSamePort, &port_, &serverProc_));
  }
  int Kstctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {bin_ + "/tools/kstctl/kstctl" KST_TEST_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 90000, &text, &code), KST_OK);
    if (out) *out = text;
    return code;
  }
  std::map<std::string, std::string> Json(int* code) {
    std::string out;
    *code = Kstctl({"status", "--json"}, &out);
    std::map<std::string, std::string> m;
    EXPECT_TRUE(ParseFlatJson(out, &m)) << out;
    return m;
  }

  std::string bin_, root_, agent_, server_;
  uint16_t port_ = 0;
  PProcess serverProc_, agentProc_;
};

TEST_F(KstctlHealthE2E, CheckinWaitAndStatusGiveTheContactsResultAsExitCodes) {
  std::wstring cmd;
  ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(agent_ + "/kstsvc"), L"-runasexe"}, &cmd), KST_OK);
  PStartOptions o;
  o.bHidden = true;
  o.workingDirectory = agent_;
  ASSERT_EQ(pproc_Start(cmd, o, &agentProc_), KST_OK);
  ASSERT_TRUE(e2e_WaitFor([&] { return Kstctl({"status"}) == 0; }, 15s)) << "the agent did not start";
  int code = -1;
  auto before = Json(&code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(before["running"], "true");
  EXPECT_EQ(before["contacts"], "0");

  std::string out;
  ASSERT_EQ(Kstctl({"checkin", "--wait", "--timeout", "60"}, &out), 0) << out;
  EXPECT_NE(out.find("The contact succeeded"), std::string::npos) << out;
  EXPECT_EQ(Kstctl({"status"}, &out), 0);
  EXPECT_NE(out.find("Last contact: "), std::string::npos) << out;
  auto ok = Json(&code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ok["failures"], "0");
  EXPECT_EQ(ok["lastresulttext"], "ok");
  EXPECT_GT(std::stoll(ok["lastcontact"]), 0);
  EXPECT_EQ(ok["guid"].front(), '{');

  // The server goes away: the contact fails, and the status says so until one succeeds.
  ASSERT_EQ(pproc_Terminate(serverProc_), KST_OK);
  ASSERT_EQ(Kstctl({"checkin", "--wait", "--timeout", "60"}, &out), 3) << out;
  EXPECT_NE(out.find("0x80120001"), std::string::npos) << out;
  EXPECT_EQ(Kstctl({"status"}, &out), 3);
  EXPECT_NE(out.find("failed (0x80120001"), std::string::npos) << out;
  EXPECT_NE(out.find("failed contacts in a row: 1"), std::string::npos) << out;
  auto failed = Json(&code);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(failed["lastresult"], "0x80120001");
  EXPECT_EQ(failed["failures"], "1");
  EXPECT_EQ(failed["retryarmed"], "1");

  // Back again: a contact succeeds once the restarted server answers (a retry may meet it
  // while it still starts, so the check-in is asked for until one succeeds).
  StartServer(true);
  int rc = -1;
  for (int i = 0; i < 5 && rc != 0; ++i) rc = Kstctl({"checkin", "--wait", "--timeout", "30"}, &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Kstctl({"status"}), 0);

  ASSERT_EQ(Kstctl({"stop"}), 0);
  auto stopped = Json(&code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(stopped["running"], "false");
  EXPECT_EQ(Kstctl({"status"}), 1);
  EXPECT_EQ(Kstctl({"checkin", "--wait"}), 1);
}

}  // namespace
