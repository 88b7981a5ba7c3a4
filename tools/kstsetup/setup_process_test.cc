// The installer program as an administrator runs it, in a temporary root: install, remove,
// upgrade, refusals, a second copy, an installation killed half-way, and the cleanup program.
#include <gtest/gtest.h>

#include "platform/acl.h"
#include "platform/instance.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_test_util.h"

namespace {

using namespace setuptest;
using namespace std::chrono_literals;

// The key under which the plugin entries are kept, named after the software id that the install
// test reads back from it.
const std::wstring kPlugin = std::wstring(SETUP_PLUGIN_ROOT) + L"\\KSTAGENT1000";

// Adds nothing to SetupRoot; the name gives these tests a suite of their own.
class SetupProgramTest : public SetupRoot {};

TEST_F(SetupProgramTest, InstallsEverythingAndRemoveLeavesNothing) {
  // Both files lie outside the package, so finding them in the target later shows that the command
  // line's paths were followed.
  WriteText(root_ + "/given/srpubkey.bin", "KEY");
  WriteText(root_ + "/given/SiteInfo.ini", "[SiteInfo]\r\n");
  // The target is given with a trailing slash, which setup_IsUsableTarget accepts. The registry
  // checks below expect the path without it.
  ASSERT_EQ(Setup({"/install", "/showui=0", "/installpath=" + target_ + "/", "/serverkey=" + root_ + "/given/srpubkey.bin",
                   "/siteinfo=" + root_ + "/given/SiteInfo.ini"}),
            0);
  for (const char* f : {"kstsvc", "kstsetup", "kstcleanup", "kstself.so", "agentres.so", "ksevtinf.so", "kstctl",
                        "Agent.ini", "Install.pkg", "QrvmAgent_UI.desktop", "srpubkey.bin", "SiteInfo.ini"})
    EXPECT_TRUE(fs::exists(target_ + "/" + f)) << f;
  for (const char* d : {"AgUnpack", "AgArchv", "AgentDB/Data", "AgentDB/Policy", "AgentDB/Task", "AgentDB/Event"})
    EXPECT_TRUE(fs::is_directory(target_ + "/" + d)) << d;
  std::string acl;
  // The ACL checks run only where the target's ACL can be read, so a file system without ACL
  // support does not fail the test. The default entries matter because new files and directories
  // inherit them.
  if (pacl_Describe(target_, &acl) == KST_OK) {
    EXPECT_NE(acl.find("o::r-x"), std::string::npos) << acl;
    EXPECT_NE(acl.find("default:o::r-x"), std::string::npos) << acl;
    // Unlike the target itself, the event directory lets every account write. The sticky bit then
    // keeps accounts from deleting or renaming each other's files there.
    ASSERT_EQ(pacl_Describe(target_ + "/AgentDB/Event", &acl), KST_OK);
    EXPECT_NE(acl.find("default:o::rwx"), std::string::npos) << acl;
    EXPECT_TRUE((fs::status(target_ + "/AgentDB/Event").permissions() & fs::perms::sticky_bit) != fs::perms::none);
  }

  std::wstring t = text_Utf8ToWide(target_);
  EXPECT_EQ(RegString(SETUP_AGENT_KEY, L"Installed Path"), t);
  EXPECT_EQ(RegString(kPlugin, L"Plugin Path"), t + L"/kstself.so");
  EXPECT_EQ(RegString(kPlugin, L"Software ID"), L"KSTAGENT1000");
  // The quotes keep the program's path one word when the target's name holds a space, as they do
  // in the unit's ExecStart line.
  EXPECT_EQ(RegString(kPlugin, L"Uninstall Command"), L"\"" + t + L"/kstsetup\" /remove");
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"2.0.0.0");
  EXPECT_EQ(RegString(kPlugin, L"Language"), L"0409");
  EXPECT_EQ(RegString(kPlugin, L"Product Name"), L"QRV Management Agent Service");
  EXPECT_EQ(RegString(SETUP_FORWARDING_KEY, SETUP_FORWARDING_VALUE), t + L"/ksevtinf.so");
  EXPECT_TRUE(RegKeyExists(std::wstring(SETUP_AGENT_KEY) + L"\\Tasks"));

  std::string unit = ReadText(root_ + "/etc/systemd/system/qrvmagent32.service");
  EXPECT_NE(unit.find("ExecStart=\"" + target_ + "/kstsvc\""), std::string::npos) << unit;
  std::string log = SystemctlLog();
  EXPECT_NE(log.find("enable qrvmagent32.service\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start qrvmagent32.service\n"), std::string::npos) << log;
  // The autostart entry must name the tray program by its full path in the target, and the leading
  // newline in the search makes Exec stand at the start of a line.
  std::string tray = ReadText(root_ + "/etc/xdg/autostart/QrvmAgent_UI.desktop");
  EXPECT_NE(tray.find("\nExec=\"" + target_ + "/ksttray\"\n"), std::string::npos) << tray;
  EXPECT_NE(tray.find("[Desktop Entry]"), std::string::npos);

  // The agent's own uninstall command, as the service would run it.
  fs::create_directories(target_ + "/AgentDB/Log");
  // The installer did not write this file or the log directory above, so the removal must also
  // take away what appeared after the installation.
  WriteText(target_ + "/history.log", "x");
  ASSERT_EQ(Setup({"/remove"}, target_), 0);
  // An installer running from the target cannot take the direct deletion in setup_RemoveMode. It
  // leaves a mark, and the cleanup program deletes the directory after the installer has ended,
  // hence the wait.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(target_); }, 10s)) << "the cleanup program left " << target_;
  EXPECT_FALSE(RegKeyExists(SETUP_AGENT_KEY));
  EXPECT_FALSE(RegKeyExists(kPlugin));
  EXPECT_EQ(RegString(SETUP_FORWARDING_KEY, SETUP_FORWARDING_VALUE), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/qrvmagent32.service"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/xdg/autostart/QrvmAgent_UI.desktop"));
  EXPECT_NE(SystemctlLog().find("disable qrvmagent32.service\n"), std::string::npos);
  // StartCleanup deletes the temporary copy as soon as the program is started, so nothing may be
  // left here.
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the cleanup program's copy stayed";
  // setup_Main deletes the runtime directory itself after it has let go of its lock.
  EXPECT_FALSE(fs::exists(root_ + "/run/kstagent"));
}

TEST_F(SetupProgramTest, UpgradeFromAnotherDirectoryCarriesTheDataOverAndDeletesTheOldOne) {
  std::string old = root_ + "/opt/OldAgent";
  // The first installation is given a lower version, so the second is an upgrade and raises no
  // question about a newer one.
  PackageVersion("1.5.0.0");
  ASSERT_EQ(Setup({"/install", "/showui=0", "/installpath=" + old}), 0);
  // The section name holds the agent's id, so setup_SettlePropertyFiles keeps this file and copies
  // it over FullProps.ini. The stale content written next must therefore not reach the new target.
  WriteText(old + "/Props.ini", "[KSTAGENT1000]\r\nA=1\r\n");
  WriteText(old + "/FullProps.ini", "[stale]\r\n");
  WriteText(old + "/AgentDB/Event/one.evt", "E1");
  WriteText(old + "/AgentDB/Policy/Policy.ini", "[P]\r\n");
  // The log starts afresh, so the order checked at the end concerns the second installation only.
  fs::remove(root_ + "/systemctl.log");
  WriteText(root_ + "/state", "active\n");  // the old service runs; the stub stops nothing

  PackageVersion("2.0.0.0");
  ASSERT_EQ(Setup({"/install", "/showui=0", "/installpath=" + target_}), 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadText(target_ + "/FullProps.ini"), "[KSTAGENT1000]\r\nA=1\r\n");
  EXPECT_EQ(ReadText(target_ + "/AgentDB/Event/one.evt"), "E1");
  // Events are carried over but policies are not: setup_RemoveAgentAt deletes Data, Policy and
  // Task under AgentDB and leaves Event.
  EXPECT_FALSE(fs::exists(target_ + "/AgentDB/Policy/Policy.ini"));
  EXPECT_EQ(RegString(SETUP_AGENT_KEY, L"Installed Path"), text_Utf8ToWide(target_));
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"2.0.0.0");
  std::string log = SystemctlLog();
  // The stub keeps the service active after this request, so the upgrade must also get past a
  // service that does not stop.
  EXPECT_NE(log.find("stop --no-block qrvmagent32.service\n"), std::string::npos) << log;
  // The old service has to be disabled before the new one starts, because both use the same unit
  // name.
  EXPECT_LT(log.find("disable qrvmagent32.service\n"), log.find("start qrvmagent32.service\n")) << log;
}

TEST_F(SetupProgramTest, ANewerInstalledVersionIsKeptUnlessTheWindowIsOff) {
  ASSERT_EQ(Setup({"/install", "/showui=0"}), 0);  // the default target
  EXPECT_EQ(RegString(SETUP_AGENT_KEY, L"Installed Path"), text_Utf8ToWide(target_));
  RegSet(kPlugin, L"Version", L"9.0.0.0");
  // The question is answered on standard input; its end is no.
  EXPECT_EQ(Setup({"/install"}), 6);
  // Declining returns before any installation step, so the entry is untouched.
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"9.0.0.0");
  // Covers the other switch form as well, with a dash and capitals. With the window off, the older
  // package replaces the newer version unasked.
  EXPECT_EQ(Setup({"-INSTALL", "/showui=0"}), 0);
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"2.0.0.0");
}

TEST_F(SetupProgramTest, WithADisplayTheProgressWindowRunsTheSteps) {
  // Any non-empty DISPLAY satisfies setup_HasDisplay. The offscreen platform below lets Qt create
  // the window without connecting to a display server.
  Env("DISPLAY", ":kst-offscreen");
  Env("QT_QPA_PLATFORM", "offscreen");
  // Under the leak checker: fontconfig, which Qt loads, keeps a cache it never frees.
  WriteText(root_ + "/lsan.supp", "leak:libfontconfig.so\n");
  Env("LSAN_OPTIONS", "suppressions=" + root_ + "/lsan.supp");
  std::string out;
  ASSERT_EQ(Run({pkg_ + "/kstsetup", "/install"}, &out), 0);
  // The terminal would show the steps if setup_Work ran without the window, so their absence shows
  // which branch was taken.
  EXPECT_EQ(out.find("step 2/3"), std::string::npos) << "the terminal showed the steps: " << out;
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"2.0.0.0");
  EXPECT_NE(SystemctlLog().find("start qrvmagent32.service\n"), std::string::npos);
}

TEST_F(SetupProgramTest, TheServersKeyAndSiteListMayComeWithThePackage) {
  WriteText(pkg_ + "/srpubkey.bin", "PACKAGED KEY");
  WriteText(pkg_ + "/SiteInfo.ini", "[SiteInfo]\r\nDefaultSite=Packaged\r\n");
  // Only the site list is given on the command line. The key must then come from the package,
  // while the given list wins over the packaged one.
  WriteText(root_ + "/given/SiteInfo.ini", "[SiteInfo]\r\nDefaultSite=Given\r\n");
  ASSERT_EQ(Setup({"/install", "/showui=0", "/siteinfo=" + root_ + "/given/SiteInfo.ini"}), 0);
  EXPECT_EQ(ReadText(target_ + "/srpubkey.bin"), "PACKAGED KEY");
  EXPECT_EQ(ReadText(target_ + "/SiteInfo.ini"), "[SiteInfo]\r\nDefaultSite=Given\r\n");
  // Masking with perms::all drops the set-id and sticky bits and compares the nine access bits:
  // the owner may read and write, and nobody else has access.
  EXPECT_EQ(fs::status(target_ + "/SiteInfo.ini").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SetupProgramTest, ASecondInstallerEndsAtOnce) {
  PInstanceLockPtr lock;
  // The test holds the lock in its own process until it returns, so the installer finds it busy
  // and ends with 7 before it touches the target.
  ASSERT_EQ(pinst_Acquire("KSTAgentInstMutex", &lock), KST_OK);
  EXPECT_EQ(Setup({"/install", "/showui=0"}), 7);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(SetupProgramTest, RejectedCommandLinesChangeNothing) {
  // The cases are no arguments, an unknown switch, an unaccepted path variable, a relative path, a
  // path with "..", a password that is not hex, and bytes that can never occur in UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/nothing-known"},
      {"/install", "/installpath=<WINDIR>/x"},
      {"/install", "/installpath=opt/relative"},
      {"/install", "/installpath=/opt/../etc"},
      {"/install", "/password=not-hex"},
      {"/install", "/user=\xff\xfe"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(Setup(args), 9) << line;
  }
  // A target alone selects no mode: nothing happens, and that is done.
  EXPECT_EQ(Setup({"/installpath=" + target_}), 0);
  // Checked once after all the runs, so it covers the rejected command lines and the run without a
  // mode together.
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(RegKeyExists(SETUP_AGENT_KEY));
}

TEST_F(SetupProgramTest, WithoutRootNothingIsInstalled) {
  // Only root can switch to another account with setpriv, so the test is skipped elsewhere.
  if (!pproc_IsRoot()) GTEST_SKIP() << "needs root to run as another account";
  fs::permissions(root_, fs::perms::all);  // the other account reaches the package
  // Tries the account switch on a harmless program first, so that a failure further down is the
  // installer's and not setpriv's.
  ASSERT_EQ(Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}), 0);
  int code = Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", pkg_ + "/kstsetup", "/install",
                  "/showui=0"});
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(fs::exists(target_ + "/kstsvc"));
}

TEST_F(SetupProgramTest, AnInstallationKilledHalfWayIsCompletedByTheNext) {
  // While this file exists, the systemctl stub hangs when asked to enable the service and leaves
  // its process id in hang.pid.
  WriteText(root_ + "/hang-on-enable", "");
  std::wstring cmd;
  // The installer is started directly because the test must go on while it runs, in order to kill
  // it.
  ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(pkg_ + "/kstsetup"), L"/install", L"/showui=0"}, &cmd), KST_OK);
  PStartOptions opt;
  opt.bHidden = true;
  PProcess p;
  ASSERT_EQ(pproc_Start(cmd, opt, &p), KST_OK);
  // hang.pid appears once the installer has reached the enabling step, so the kill hits a known
  // point instead of a guessed time.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(root_ + "/hang.pid"); }, 30s));
  ASSERT_EQ(pproc_Terminate(p), KST_OK);  // kill -9 while the service is being enabled
  // Killing the installer does not end the stub, which is a process of its own.
  kst_ignore(pproc_TerminateId(std::stoi(ReadText(root_ + "/hang.pid"))), "the hung stub");
  fs::remove(root_ + "/hang-on-enable");
  // The unit file is already written at this point, so the next run meets a half-finished
  // installation.
  ASSERT_TRUE(fs::exists(root_ + "/etc/systemd/system/qrvmagent32.service"));

  // Exit code 0 also shows that a killed installer does not leave the lock busy; that would give
  // 7.
  ASSERT_EQ(Setup({"/install", "/showui=0"}), 0);
  EXPECT_EQ(RegString(kPlugin, L"Version"), L"2.0.0.0");
  EXPECT_TRUE(fs::exists(target_ + "/kstsvc"));
  std::string log = SystemctlLog();
  EXPECT_NE(log.rfind("start qrvmagent32.service\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(root_ + "/etc/systemd/system/qrvmagent32.service"));
}

TEST_F(SetupProgramTest, CleanupRestartsThroughTheRebootSetting) {
  std::string cleanup = pkg_ + "/kstcleanup";
  EXPECT_EQ(Run({cleanup, "/r"}), 0);
  // The whole log is compared, so the restart must be one call and nothing else may reach the
  // service manager.
  EXPECT_EQ(SystemctlLog(), "reboot\n");
  Env("KST_REBOOT_COMMAND", "/bin/false");
  // A reboot command that fails gives 1. The next two runs give 2 for wrong arguments: an unknown
  // switch, and a process id that is not a number.
  EXPECT_EQ(Run({cleanup, "/r"}), 1);
  EXPECT_EQ(Run({cleanup, "/x"}), 2);
  EXPECT_EQ(Run({cleanup, "abc", root_}), 2);
}

}  // namespace
