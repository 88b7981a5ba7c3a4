// Installation from a package folder: the command line the installer receives, the outcome
// that its exit code records, the refusals of names and lines, the package response, the agent
// installing itself, the stop of the service while an installer runs, and the preinstall
// library.
#include "service/deploy/deploy_install.h"

#include <gtest/gtest.h>

#include "libs/spipe/package.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_install_test_env.h"
#include "service/testsupport/test_env.h"

namespace {

// The same product ID in both encodings: the wide one goes into the deploy calls, the UTF-8 one
// builds paths and policy sections. The two must change together, and some expected texts below
// spell the ID out again.
constexpr const wchar_t* kId = L"KSTSMPLW2100";
const std::string kId8 = "KSTSMPLW2100";

class DeployInstallTest : public DeployInstallTestEnv {
 protected:
  // Splits at each line feed and drops text after the last one. A missing file gives an empty
  // list, so an installer started without arguments and one that never ran look the same here.
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::string text = ReadFile(Path(name)), line;
    for (char ch : text) {
      if (ch == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    return out;
  }
  // An installer that waits (at most 20 s) until the file "release" exists, then exits 0.
  std::string WaitingScript(const std::string& record) const {
    // The record is written before the loop starts, so once it exists the installer is known to be
    // still waiting. 400 rounds of 0.05 s give the 20 s limit.
    return RecorderScript(record, "i=0\nwhile [ ! -e '" + Path("release") +
                                      "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexit 0");
  }
};

TEST_F(DeployInstallTest, TheInstallerGetsTheCommandLineThatPackageAndPolicyGive) {
  struct Case {
    std::string type, command, installCommandline;
    std::vector<std::string> args;
    std::wstring tail;  // the end of the logged command line, after the program's path
  } cases[] = {
      {"Generic", "setup.sh", "", {}, L"/setup.sh\" "},
      {"generic", "setup.sh -a", "/s", {"/s", "-a"}, L"/setup.sh\" /s -a"},
      {"GENERIC", "setup.sh -a \"b c\"", "", {"-a", "b c"}, L"/setup.sh\" -a \"b c\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh record name for each case keeps the arguments of an earlier run from being read as
    // those of this one.
    const std::string record = "args" + std::to_string(++n);
    // Written without the execute bit, as unpacking writes it.
    MakePackage(kId8, "Type=" + c.type + "\nCommand=" + c.command + "\nLanguage=0407\n", "setup.sh",
                RecorderScript(record, "exit 0"));
    SetPolicy("[" + kId8 + "]\nInstallCommandline=" + c.installCommandline + "\n");
    ASSERT_EQ(deploy_InstallPackage(kId), KST_OK);
    // deploy_InstallPackage returns while the installer may still be running. Status, registry
    // entry and package removal follow from its exit code, so they can be checked only after the
    // watcher has ended.
    ASSERT_TRUE(deploy_JoinWatchers(20000));
    EXPECT_EQ(Lines(record), c.args);
    const auto logged = InfoTexts(0x12);
    ASSERT_FALSE(logged.empty());
    // The opening quote is added here and the closing one is in the tail. In the first case the
    // tail ends in a blank, because the blank before the package's arguments stays even when there
    // are none.
    const std::wstring expect = L"\"" + W(Path("AgentDB/Data/" + kId8 + "/InstallFiles")) + c.tail;
    EXPECT_EQ(logged.back(), expect);
    EXPECT_EQ(Status(kId), DEPLOY_IDLE);
    EXPECT_EQ(RegLanguage(kId), L"0407");
    EXPECT_FALSE(std::filesystem::exists(Path("AgentDB/Data/" + kId8))) << "a good install removes its package";
  }
  // The counters run on through the loop: one plugin reload and one watcher for each of the three
  // good installs.
  EXPECT_EQ(nReloads.load(), 3);
  EXPECT_EQ(nWatchers.load(), 3);
  EXPECT_NE(deploy_GetLastTimeInstallation(History(), kId), L"");
}

TEST_F(DeployInstallTest, TheExitCodeDecidesStatusEventAndRebootOffer) {
  // The order of the cases matters: the third raises event 2201 for the product, so the fourth
  // finds it used up. In the fourth, exit code 7 must not match the "17" in "5;17", which shows
  // that codes are compared whole and not as text within the list.
  struct Case {
    int exitCode;
    std::string rebootCodes;
    int status;
    bool bPackageKept;
    size_t nEvents;
    bool bOffered;
  } cases[] = {
      {0, "5;7", DEPLOY_IDLE, false, 0, false},
      {7, "5;7", DEPLOY_REBOOT_PENDING, true, 0, true},
      {7, "", DEPLOY_FAILED, true, 1, false},
      {7, "5;17", DEPLOY_FAILED, true, 0, false},  // the event of this run was raised already
      {194, "194", DEPLOY_REBOOT_PENDING, true, 0, true},
  };
  SetAgentIni("[Agent]\nShowRebootUI=1\nRebootTimeOut=30\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exitCode << " with \"" << c.rebootCodes << "\"");
    tray.clear();
    // Empties only the fixture's recorder. The module's own memory of having raised the event
    // stays, which is why the fourth case expects none.
    events.clear();
    MakePackage(kId8, "Type=Generic\nCommand=setup.sh\n", "setup.sh",
                "#!/bin/sh\nexit " + std::to_string(c.exitCode) + "\n");
    SetPolicy("[" + kId8 + "]\nRebootReturnCode=" + c.rebootCodes + "\n");
    ASSERT_EQ(deploy_InstallPackage(kId), KST_OK);
    ASSERT_TRUE(deploy_JoinWatchers(20000));
    EXPECT_EQ(Status(kId), c.status);
    EXPECT_EQ(std::filesystem::exists(Path("AgentDB/Data/" + kId8 + "/Install.pkg")), c.bPackageKept);
    EXPECT_EQ(EventCount(2201), c.nEvents);
    const auto sent = TrayMessages();
    // The fixture records a tray message before it answers, so an offer counts here although no
    // tray is connected and the answer is false.
    EXPECT_EQ(!sent.empty() && sent[0].first == 4u, c.bOffered);
  }
}

TEST_F(DeployInstallTest, AnInstallerThatDoesNotStartFailsWithItsEventOnce) {
  MakePackage(kId8, "Type=Generic\nCommand=missing.sh -x\n", "", "");
  // The second run fails in the same way and sets the same status, but must not add a second
  // event.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(deploy_InstallPackage(kId), KST_E_FAIL);
    EXPECT_EQ(Status(kId), DEPLOY_FAILED);
  }
  // EventCount locks the same mutex, which is not recursive, so this check has to come before the
  // lock below is taken.
  ASSERT_EQ(EventCount(2201), 1u);
  std::lock_guard<std::mutex> g(mu);
  // The fixture's message text 0x73 filled with the computer name and the product ID, in that
  // order.
  EXPECT_EQ(events[0].text, L"Computer HOST1: install of KSTSMPLW2100 failed.");
  EXPECT_EQ(events[0].params, kId);
  EXPECT_EQ(nWatchers.load(), 0);
}

TEST_F(DeployInstallTest, NamesThatLeaveTheirFolderAreRefusedUnrun) {
  // A script outside the package that must never run.
  WriteFile("outside.sh", RecorderScript("outside-ran", "exit 0"), 0755);
  // From InstallFiles, "../../outside.sh" climbs past the product's folder to AgentDB/Data and so
  // names exactly this file. It is executable, so a missing execute bit cannot be what keeps it
  // from running.
  WriteFile("AgentDB/Data/outside.sh", RecorderScript("outside-ran", "exit 0"), 0755);
  struct Case {
    std::wstring id;
    std::string command, installCommandline;
  } cases[] = {
      {L"../KSTSMPLW2100", "setup.sh", ""},
      {L"..", "setup.sh", ""},
      {kId, "../../outside.sh", ""},
      {kId, "/bin/sh -c true", ""},
      {kId, "sub/../../../outside.sh", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + text_WideToUtf8(c.id));
    MakePackage(kId8, "Type=Generic\nCommand=" + c.command + "\n", "setup.sh",
                RecorderScript("setup-ran", "exit 0"));
    SetPolicy("[" + kId8 + "]\nInstallCommandline=" + c.installCommandline + "\n");
    EXPECT_EQ(deploy_InstallPackage(c.id), KST_E_FAIL);
  }
  ASSERT_TRUE(deploy_JoinWatchers(10000));
  EXPECT_FALSE(std::filesystem::exists(Path("outside-ran")));
  EXPECT_FALSE(std::filesystem::exists(Path("setup-ran")));
  EXPECT_EQ(nWatchers.load(), 0);
  EXPECT_EQ(Status(kId), DEPLOY_FAILED);
}

TEST_F(DeployInstallTest, AnOverlongCommandLineIsRefusedNotCut) {
  // Only a deep agent directory makes the line too long: each of its parts has its room.
  std::filesystem::path deep = dir;
  // Four names of 200 characters with their separators add 804 characters. With 250 from the
  // policy and 200 from the package that makes at least 1254, above the limit of 1095, though no
  // single part exceeds it.
  for (int i = 0; i < 4; ++i) deep /= std::string(200, char('a' + i));
  std::filesystem::create_directories(deep / "AgentDB");
  DeployContext c = deploy_Ctx();
  // The path is captured by value because the context stays installed until TearDown, after this
  // test's locals are gone. Policy and history keep their places in the fixture's folder.
  c.pfnAgentDBDir = [deep] { return W((deep / "AgentDB").string()); };
  deploy_SetContext(std::move(c));
  // WriteFile joins its name to the fixture's folder, so the deep path has to be made relative to
  // that folder first.
  const std::string rel = std::filesystem::relative(deep / "AgentDB" / "Data" / kId8, dir).string();
  WriteFile(rel + "/Install.pkg", "[Install]\nType=Generic\nCommand=setup.sh " + std::string(200, 'y') + "\n");
  WriteFile(rel + "/InstallFiles/setup.sh", RecorderScript("ran", "exit 0"));
  SetPolicy("[" + kId8 + "]\nInstallCommandline=" + std::string(250, 'x') + "\n");
  EXPECT_EQ(deploy_InstallPackage(kId), KST_E_FAIL);
  EXPECT_TRUE(InfoTexts(0x12).empty());
  EXPECT_EQ(Status(kId), DEPLOY_FAILED);
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(DeployInstallTest, TheCommandLineLimitIsKeptExactly) {
  const std::wstring program = L"/p";  // "\"/p\" " is 5 characters
  std::wstring out;
  // 5 + 1090 = 1095, so a line of exactly the limit is accepted. One character more, 1096, is
  // refused below, and the output keeps its old value.
  EXPECT_EQ(deploy_BuildInstallCommandLine(program, L"", std::wstring(1090, L'a'), &out), KST_OK);
  EXPECT_EQ(out.size(), DEPLOY_MAX_COMMAND_LINE);
  out = L"unchanged";
  EXPECT_EQ(deploy_BuildInstallCommandLine(program, L"", std::wstring(1091, L'a'), &out), KST_E_INVALID_ARG);
  EXPECT_EQ(out, L"unchanged");
  EXPECT_EQ(deploy_BuildInstallCommandLine(program, L"/s", L"", &out), KST_OK);
  EXPECT_EQ(out, L"\"/p\" /s ");
}

TEST_F(DeployInstallTest, AnIncompletePackageFailsAndAnUnknownTypeRunsNothing) {
  struct Case {
    const char* name;
    std::string installPkg;  // empty: no file at all
    KstStatus result;
    bool bTimeWritten;
  } cases[] = {
      {"no Install.pkg", "", KST_E_FAIL, false},
      {"no Type", "[Install]\nCommand=setup.sh\n", KST_E_FAIL, false},
      {"no Command", "[Install]\nType=Generic\n", KST_E_FAIL, false},
      {"another type", "[Install]\nType=MSI\nCommand=setup.sh\n", KST_OK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "AgentDB" / "Data" / kId8);
    std::filesystem::remove(Path("history.log"));
    // WriteFile clears the profile cache itself, but the removals above do not go through it.
    // Without this call the first case, which writes no file, could be answered from cached
    // content.
    qrvmcomn_ProfileCacheClear();
    if (!c.installPkg.empty()) {
      WriteFile("AgentDB/Data/" + kId8 + "/Install.pkg", c.installPkg);
      WriteFile("AgentDB/Data/" + kId8 + "/InstallFiles/setup.sh", RecorderScript("ran", "exit 0"));
    }
    EXPECT_EQ(deploy_InstallPackage(kId), c.result);
    EXPECT_EQ(deploy_GetLastTimeInstallation(History(), kId) != L"", c.bTimeWritten);
    // An incomplete package leaves no status at all, unlike a refused name or an overlong line,
    // which is recorded as failed. The unknown type leaves none either, although it returns
    // success and writes the installation time.
    EXPECT_EQ(Status(kId), DEPLOY_NEVER_REQUESTED);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(DeployInstallTest, ASecondPackageResponseWhileTheInstallerRunsInstallsNothing) {
  auto makePackage = [&](const std::string& id, const std::string& command, const std::string& script) {
    SpkgPackage* p = nullptr;
    EXPECT_EQ(qvSPKG_Create(&p), KST_OK);
    const std::wstring wid = W(id);
    // The size is in bytes and includes the terminating null: 13 wide characters for the 12 of
    // this ID.
    EXPECT_EQ(qvSPKG_SetInfo(p, L"SoftwareID", wid.c_str(), uint32_t((wid.size() + 1) * sizeof(wchar_t))), KST_OK);
    const std::string pkg = "[Install]\nType=Generic\nCommand=" + command + "\n";
    EXPECT_EQ(qvSPKG_AddBuffer(p, pkg.data(), uint32_t(pkg.size()), L"Install.pkg", 0), KST_OK);
    EXPECT_EQ(qvSPKG_AddBuffer(p, script.data(), uint32_t(script.size()), L"InstallFiles/setup.sh", 0), KST_OK);
    return p;
  };
  // A file of an older package in the folder is not kept beside the new one.
  WriteFile("AgentDB/Data/" + kId8 + "/InstallFiles/stale.sh", "old");
  SpkgPackage* first = makePackage(kId8, "setup.sh first", WaitingScript("run1"));
  ASSERT_EQ(deploy_OnPackageResponse(first), KST_OK);
  qvSPKG_Free(first);
  // The second response proves something only while the first installer is running, and its record
  // file shows that it has started.
  ASSERT_TRUE(WaitForFile("run1"));
  EXPECT_EQ(Lines("run1"), std::vector<std::string>{"first"});
  EXPECT_FALSE(std::filesystem::exists(Path("AgentDB/Data/" + kId8 + "/InstallFiles/stale.sh")));
  EXPECT_EQ(Status(kId), DEPLOY_INSTALLING);

  SpkgPackage* second = makePackage(kId8, "setup.sh second", RecorderScript("run2", "exit 0"));
  // The ignored response still reports success, so only the files on disk and the missing second
  // record show that nothing was unpacked or run.
  EXPECT_EQ(deploy_OnPackageResponse(second), KST_OK);
  qvSPKG_Free(second);
  EXPECT_NE(ReadFile(Path("AgentDB/Data/" + kId8 + "/Install.pkg")).find("first"), std::string::npos)
      << "the running installer's package was replaced";

  WriteFile("release", "");
  ASSERT_TRUE(deploy_JoinWatchers(20000));
  EXPECT_FALSE(std::filesystem::exists(Path("run2")));
  EXPECT_EQ(Status(kId), DEPLOY_IDLE);
  EXPECT_EQ(nWatchers.load(), 1);

  // A response without a usable Software ID unpacks nothing.
  for (const std::string id : {"", "../KSTSMPLW2100"}) {
    SpkgPackage* bad = nullptr;
    ASSERT_EQ(qvSPKG_Create(&bad), KST_OK);
    // For the empty ID the entry is left out altogether, so this round tests a package with no
    // "SoftwareID".
    if (!id.empty()) {
      const std::wstring wid = W(id);
      ASSERT_EQ(qvSPKG_SetInfo(bad, L"SoftwareID", wid.c_str(), uint32_t((wid.size() + 1) * sizeof(wchar_t))), KST_OK);
    }
    EXPECT_EQ(deploy_OnPackageResponse(bad), KST_E_FAIL);
    qvSPKG_Free(bad);
  }
  // Joined to AgentDB/Data, "../KSTSMPLW2100" would have been unpacked here.
  EXPECT_FALSE(std::filesystem::exists(dir / "AgentDB" / "KSTSMPLW2100"));
}

TEST_F(DeployInstallTest, TheAgentInstallingItselfIsNotWatchedAndOnlyTheNoticeMaySend) {
  // This is the ID that the fixture's context returns as the agent's own, which is what makes the
  // product the agent itself.
  MakePackage("KSTAGENT1000", "Type=Generic\nCommand=setup.sh\n", "setup.sh", RecorderScript("agent-ran", "exit 0"));
  ASSERT_EQ(deploy_InstallPackage(L"KSTAGENT1000"), KST_OK);
  ASSERT_TRUE(WaitForFile("agent-ran"));
  // With no watcher there is nothing to join, hence the fixed wait. The status stays at installing
  // because nobody collects the exit code.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the installer has ended by now
  EXPECT_EQ(nWatchers.load(), 0);
  EXPECT_EQ(Status(L"KSTAGENT1000"), DEPLOY_INSTALLING);
  EXPECT_TRUE(deploy_State().bAgentRemovalPending.load());
  EXPECT_EQ(comm_State().bRemovalPending.load(), 1);
  // TearDown does not reset this communication state, so the test has to do it, or later tests in
  // the same process would find it set.
  asspipe_SetRemovalPending(false);
}

TEST_F(DeployInstallTest, TheServiceStopEndsTheWatcherAndLeavesTheStatus) {
  MakePackage(kId8, "Type=Generic\nCommand=setup.sh\n", "setup.sh", WaitingScript("run"));
  ASSERT_EQ(deploy_InstallPackage(kId), KST_OK);
  ASSERT_TRUE(WaitForFile("run"));
  ASSERT_EQ(sync_SetEvent(stop.get()), KST_OK);
  // The 5 s allowed here are shorter than the 20 s the script can wait, so a successful join shows
  // that the stop event ended the watcher and not the installer's exit.
  EXPECT_TRUE(deploy_JoinWatchers(5000));
  EXPECT_EQ(Status(kId), DEPLOY_INSTALLING);
  EXPECT_TRUE(std::filesystem::exists(Path("AgentDB/Data/" + kId8 + "/Install.pkg")));
  EXPECT_EQ(nReloads.load(), 0);
  WriteFile("release", "");  // the installer was left running; let it end
}

#ifdef KST_TEST_DEPLOY_FIXTURE_DIR
TEST_F(DeployInstallTest, APreinstallLibraryGetsTheIdAndTheCommandLine) {
  const std::string lib = std::string(KST_TEST_DEPLOY_FIXTURE_DIR) + "/preinstall_fixture" KST_TEST_DLL;
  test_SetEnv("KST_TEST_PREINSTALL_RECORD", Path("preinstall").c_str());
  struct Case {
    std::string id, library;
    KstStatus result;
    // Counts new 0x14 log lines. One appears only when the library was called and answered 0; an
    // absent library or a refused name fails without it.
    size_t nFailureLines;
  } cases[] = {
      {"KSTSMPLA1300", "pre.so", KST_OK, 0},
      {"KSTFAILX1000", "pre.so", KST_E_FAIL, 1},  // the library answers 0 for this product
      {"KSTSMPLA1301", "absent.so", KST_E_FAIL, 0},
      {"KSTSMPLA1302", "../pre.so", KST_E_FAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::filesystem::remove(Path("preinstall"));
    MakePackage(c.id, "Type=Preinstall\nCommand=setup.exe -q\nPreinstallDLL=" + c.library + "\n", "", "");
    // The library lies beside Install.pkg and not in InstallFiles. It is copied for each case, so
    // "absent.so" and "../pre.so" fail because of the name they give. Each case needs its own ID,
    // since copy_file throws when the target already exists.
    std::filesystem::copy_file(lib, Path("AgentDB/Data/" + c.id + "/pre.so"));
    const int reloads = nReloads.load();
    const size_t failures = InfoTexts(0x14).size();
    EXPECT_EQ(deploy_InstallPackage(W(c.id)), c.result);
    EXPECT_EQ(InfoTexts(0x14).size() - failures, c.nFailureLines);
    EXPECT_EQ(nReloads.load() - reloads, c.result == KST_OK ? 1 : 0);
    EXPECT_EQ(Status(W(c.id)), DEPLOY_NEVER_REQUESTED) << "a preinstall changes no status";
    // Unlike a good generic install, a preinstall keeps its package even when it succeeds.
    EXPECT_TRUE(std::filesystem::exists(Path("AgentDB/Data/" + c.id + "/Install.pkg")));
    if (c.library == "pre.so") {
      // The library gets the finished command line with the full program path in quotes. No
      // setup.exe exists in these packages, so a preinstall does not depend on the program being
      // there.
      const std::string expect = c.id + "\n\"" + Path("AgentDB/Data/" + c.id + "/InstallFiles/setup.exe") + "\" -q\n";
      EXPECT_EQ(ReadFile(Path("preinstall")), expect);
    }
  }
  test_UnsetEnv("KST_TEST_PREINSTALL_RECORD");
}
#endif

}  // namespace
