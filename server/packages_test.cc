// The package store: which paths and names it takes, what `package add` stores and refuses,
// the listing, the removal mark, and the sample product's scripts run against a real registry.
#include "server/packages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/service.h"
#include "server/ini.h"
#include "server/policy.h"
#include "server/sample_product.h"

namespace {

namespace fs = std::filesystem;
// Serves both as the agent's folder name under "agents" and as the name of its policy part.
const std::string kGuid = "{11111111-2222-3333-4444-555555555555}";

// Gives each test a server folder of its own under the system's temporary folder, made before the
// test and removed after it, so the tests share no packages, policy or marks. The source folders
// lie beside the server folder, not in it.
class SrvPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("kst-srv-pkg-" + std::to_string(std::random_device{}()))).string();
    dir_ = root_ + "/server";
    // No init is run here, so the folders are made by hand. There is no server.ini either, and
    // srv_AgentSoftwareId falls back to its default until a test writes one.
    fs::create_directories(dir_ + "/packages");
    fs::create_directories(dir_ + "/repository");
  }
  void TearDown() override {
    // With an error_code a failed removal does not throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps the "\r\n" of the INI texts as written; a file already there is
    // overwritten.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty, so comparing it with expected text fails instead
  // of throwing.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A source folder with a generic installer.
  std::string Source(const std::string& pkg = "[Install]\r\nType=Generic\r\nCommand=setup.sh -q\r\n") {
    // The counter gives each call a new folder, so one test can prepare several sources that
    // differ only in their Install.pkg.
    const std::string src = root_ + "/src" + std::to_string(n_++);
    Write(src + "/Install.pkg", pkg);
    Write(src + "/InstallFiles/setup.sh", "#!/bin/sh\n");
    // A file in a subfolder shows that the store keeps the tree below InstallFiles.
    Write(src + "/InstallFiles/data/a.txt", "a");
    Write(src + "/stray.txt", "not part of the package");
    return src;
  }
  std::string root_, dir_;
  int n_ = 0;
};

TEST_F(SrvPackagesTest, PathsAndNamesStayInsideTheStore) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"KstSmplW2100\\2.1.0\\0409", true}, {"Prod/1.0/0409", true}, {"Prod\\plugins\\", true},
      {"P", true},                          {"", false},             {"\\", false},
      {"..\\etc", false},                   {"a\\..\\b", false},     {"a\\.\\b", false},
      {"...", false},                       {"/etc/passwd", false},  {"a\\\\b", false},
      {"a b\\1", false},                    {"C:\\x", false},        {"a\\b\\c\\d\\e\\f\\g\\h\\i", false},
      {"a\\b\\c\\d\\e\\f\\g\\h", true},     {"a%2e%2e", false},      {"x\\y\\\\", false},
  };
  // Both functions are tried on each path, since srv_PackageFolder must return an empty string
  // exactly where the split refuses. The table has the limit from both sides: eight components
  // pass, nine do not.
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    EXPECT_EQ(srv_SplitPackagePath(c.path, &parts), c.ok) << c.path;
    const std::string folder = srv_PackageFolder(dir_, c.path);
    EXPECT_EQ(folder.empty(), !c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(folder.rfind(dir_ + "/packages/", 0), 0u) << folder;
    }
  }
  EXPECT_EQ(srv_PackageFolder(dir_, "KstSmplW2100\\2.1.0\\0409"), dir_ + "/packages/KstSmplW2100/2.1.0/0409");
  // One character over the limit of 63.
  EXPECT_FALSE(srv_PackageNameOk(std::string(64, 'a')));
  // A line break at the end is refused like any other character outside the set.
  EXPECT_FALSE(srv_PackageNameOk("lib.so\n"));
}

TEST_F(SrvPackagesTest, AddStoresThePackageUnderItsPathAndReplacesAnEarlierOne) {
  std::string stored, why;
  // No version in Install.pkg: the Software ID's version part, as the agent derives it.
  ASSERT_EQ(srv_PackageAdd(dir_, "MyProduc3070", Source(), "", "", &stored, &why), KST_OK) << why;
  // Characters 9 to 11 of the ID are 3, 0 and 7; the language is the default.
  EXPECT_EQ(stored, "MyProduc3070\\3.0.7\\0409");
  const std::string folder = dir_ + "/packages/MyProduc3070/3.0.7/0409";
  EXPECT_EQ(Read(folder + "/InstallFiles/setup.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Read(folder + "/InstallFiles/data/a.txt"), "a");
  EXPECT_FALSE(fs::exists(folder + "/stray.txt"));  // only Install.pkg and InstallFiles travel

  // Install.pkg's Version and Language, then the options over them; the same path replaced whole.
  const std::string src = Source("[Install]\r\nType=generic\r\nCommand=setup.sh\r\nVersion=3.1\r\nLanguage=0407\r\n");
  ASSERT_EQ(srv_PackageAdd(dir_, "MyProduc3070", src, "", "", &stored, &why), KST_OK) << why;
  // Both values now come from Install.pkg, so this is a second package and the first one stays.
  // The lower-case "generic" is accepted as the type.
  EXPECT_EQ(stored, "MyProduc3070\\3.1\\0407");
  // The file goes from the source only. The next add writes to the path of the first package,
  // where the old copy would survive if the folders were merged.
  fs::remove(src + "/InstallFiles/data/a.txt");
  ASSERT_EQ(srv_PackageAdd(dir_, "MyProduc3070", src, "3.0.7", "0409", &stored, &why), KST_OK) << why;
  // Install.pkg still says 3.1 and 0407, so this path shows that the options win.
  EXPECT_EQ(stored, "MyProduc3070\\3.0.7\\0409");
  EXPECT_FALSE(fs::exists(folder + "/InstallFiles/data/a.txt"));

  ASSERT_EQ(srv_PackageAddFiles(dir_, src + "/InstallFiles", "MyProduc3070\\plugins\\", &stored, &why), KST_OK) << why;
  // The separator at the end of the given path is not part of the stored one.
  EXPECT_EQ(stored, "MyProduc3070\\plugins");

  // Three rows from four adds, because the third add replaced the first. They sort as text:
  // "3.0.7" comes before "3.1" since "0" is less than "1", and "plugins" follows the digits.
  const auto rows = srv_PackageList(dir_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sPath, "MyProduc3070\\3.0.7\\0409");
  EXPECT_EQ(rows[0].nFiles, 2u);  // Install.pkg, setup.sh
  EXPECT_EQ(rows[0].sType, "generic");
  EXPECT_EQ(rows[0].sCommand, "setup.sh");
  EXPECT_EQ(rows[1].sPath, "MyProduc3070\\3.1\\0407");
  EXPECT_EQ(rows[2].sPath, "MyProduc3070\\plugins");
  // This package has no Install.pkg, so its type stays empty, yet it is listed because it holds a
  // file.
  EXPECT_EQ(rows[2].sType, "");
  for (const auto& e : fs::directory_iterator(dir_ + "/packages"))  // no staging left behind
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(SrvPackagesTest, AddRefusesWhatTheAgentCouldNotInstall) {
  const std::string noCommand = Source("[Install]\r\nType=Generic\r\n");
  const std::string missingProgram = Source("[Install]\r\nType=Generic\r\nCommand=setup.exe\r\n");
  const std::string noLibrary = Source("[Install]\r\nType=Preinstall\r\nCommand=setup.sh\r\nPreinstallDLL=pre.so\r\n");
  const std::string linked = Source();
  // The link sits beside a complete installer, so it is the only reason for this refusal.
  // FilesUnder meets it before the program is looked for.
  fs::create_symlink("/etc/passwd", linked + "/InstallFiles/passwd");
  const std::string badVersion = Source("[Install]\r\nType=Generic\r\nCommand=setup.sh\r\nVersion=../1\r\n");
  struct Case {
    std::string id, src, why;
  } cases[] = {
      {"Prod1000", root_ + "/nowhere", "has no Install.pkg"},
      {"Prod1000", noCommand, "no [Install] Type and Command"},
      {"Prod1000", missingProgram, "setup.exe is not in InstallFiles"},
      {"Prod1000", noLibrary, "pre.so is not beside Install.pkg"},
      {"Prod1000", linked, "passwd is not a plain file"},
      {"Prod1000", badVersion, "unusable version"},
      {"../Prod", Source(), "unusable Software ID"},
  };
  for (const Case& c : cases) {
    std::string stored, why;
    // The status is the same for each row, so the text of the reason is compared too; otherwise a
    // row could pass because of a different check.
    EXPECT_EQ(srv_PackageAdd(dir_, c.id, c.src, "", "", &stored, &why), KST_E_INVALID_ARG) << c.why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  std::string stored, why;
  EXPECT_EQ(srv_PackageAddFiles(dir_, Source(), "a\\..\\b", &stored, &why), KST_E_INVALID_ARG);
  // The refusals come before Store is called, so the store is still empty.
  EXPECT_TRUE(srv_PackageList(dir_).empty());
}

TEST_F(SrvPackagesTest, UninstallMarkAsksForTheRemovalInTheAgentsOwnPolicy) {
  // Neither a mark nor a policy exists yet.
  EXPECT_FALSE(srv_AgentRemovalAsked(dir_, kGuid));
  // A removal written by hand into the policy counts as asked too.
  uint64_t v = 0;
  // Without a server.ini the agents' product is KSTAGENT1000, so this is the section that
  // srv_AgentRemovalAsked reads.
  ASSERT_EQ(srv_PolicySet(dir_, kGuid, "KSTAGENT1000", ".", "ForceUninstall", "1", &v), KST_OK);
  EXPECT_TRUE(srv_AgentRemovalAsked(dir_, kGuid));
  ASSERT_EQ(srv_PolicySet(dir_, kGuid, "KSTAGENT1000", ".", "ForceUninstall", "0", &v), KST_OK);
  // A value of 0 takes the request back, which works because no mark has been set.
  EXPECT_FALSE(srv_AgentRemovalAsked(dir_, kGuid));

  // init names the agents' Software ID; the mark uses it and adds the platforms it needs.
  Write(dir_ + "/server.ini", "[Server]\r\nPort=1\r\nAgentSoftwareID=OurAgnt2000\r\n");
  ASSERT_EQ(srv_MarkAgentUninstall(dir_, kGuid, 42, &v), KST_OK);
  // The agent's folder did not have to exist: srv_MarkAgentUninstall makes it before writing the
  // mark.
  EXPECT_TRUE(fs::exists(dir_ + "/agents/" + kGuid + "/" + SRV_UNINSTALL_MARK));
  SrvIni shown = srv_ParseIni(srv_PolicyShow(dir_, kGuid));
  EXPECT_EQ(shown.Value("OurAgnt2000", "ForceUninstall"), "1");
  // The policy named no platforms for this product, so "*" was filled in.
  EXPECT_EQ(shown.Value("OurAgnt2000", "Platforms"), "*");
  // srv_MarkAgentUninstall does not set this item itself; it comes from the policy functions that
  // it calls.
  EXPECT_EQ(shown.Value("OurAgnt2000", "EnforcePolicy"), "1");
  EXPECT_EQ(srv_ParseIni(srv_PolicyShow(dir_, "")).Value("OurAgnt2000", "ForceUninstall"), "");  // that agent only
  EXPECT_TRUE(srv_AgentRemovalAsked(dir_, kGuid));
}

// install.sh and the uninstall command it registers, with the built kstreg against a registry
// file of the test's own.
TEST_F(SrvPackagesTest, SampleScriptsRegisterAndRemoveThePlugin) {
  const char* bin = std::getenv("KST_TEST_BINARY_DIR");
  // A missing variable fails the test instead of skipping it. Both built files must exist below
  // that folder.
  ASSERT_NE(bin, nullptr);
  const std::string kstreg = std::string(bin) + "/tools/kstreg/kstreg";
  const std::string plugin = std::string(bin) + "/plugins/kstsmplw.so";
  ASSERT_TRUE(fs::exists(kstreg) && fs::exists(plugin));
  std::string why;
  ASSERT_EQ(srv_AddSampleProduct(dir_, plugin, &why), KST_OK) << why;
  const std::string pkg = dir_ + "/packages/KstSmplW2100/2.1.0/0409";
  ASSERT_TRUE(fs::exists(pkg + "/InstallFiles/kstsmplw.so"));
  EXPECT_NE(Read(pkg + "/Install.pkg").find("Command=install.sh"), std::string::npos);

  // These variables belong to the whole test process and are inherited by the programs it starts,
  // so the script and the kstreg calls below use the same registry file.
  setenv("KST_REGISTRY", (root_ + "/registry.db").c_str(), 1);
  setenv("KSTREG", kstreg.c_str(), 1);
  const std::string target = root_ + "/opt/KstSmplW";
  std::string out;
  int code = -1;
  ASSERT_EQ(psvc_RunCapture({"/bin/sh", pkg + "/InstallFiles/install.sh", target}, 30000, &out, &code), KST_OK);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(Read(target + "/kstsmplw.so"), Read(plugin));
  const std::string key = "HKLM\\SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\KstSmplW2100";
  // Reads one value of the key through kstreg, without the line end. A failed call gives
  // "<missing>", which differs from a value that is there but empty.
  auto value = [&](const char* name) {
    std::string v;
    int rc = -1;
    EXPECT_EQ(psvc_RunCapture({kstreg, "get", key, name}, 30000, &v, &rc), KST_OK);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return rc == 0 ? v : "<missing>";
  };
  EXPECT_EQ(value("Plugin Path"), target + "/kstsmplw.so");
  EXPECT_EQ(value("Language"), "0409");
  EXPECT_EQ(value("Version"), "2.1.0");
  const std::string uninstall = value("Uninstall Command");
  // The command carries the path of kstreg as its argument, so it does not depend on KSTREG being
  // set when it is run later.
  EXPECT_EQ(uninstall, "\"" + target + "/uninstall.sh\" \"" + kstreg + "\"");

  // The registered command, run as the agent runs it (split, no shell), with KSTREG unset;
  // the plugin's state file goes too, so the folder is left empty and removed.
  Write(target + "/kstsmplw.so.state", "state");
  // Left set, the variable could hide an uninstall script that ignores its argument.
  unsetenv("KSTREG");
  ASSERT_EQ(psvc_RunCapture({target + "/uninstall.sh", kstreg}, 30000, &out, &code), KST_OK);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(value("Plugin Path"), "<missing>");
  // The folder goes only if the state file written above was removed as well.
  EXPECT_FALSE(fs::exists(target));

  // Without a kstreg the installer fails (and so the agent records a failed installation).
  ASSERT_EQ(psvc_RunCapture({"/usr/bin/env", "-u", "KSTREG", "PATH=/usr/bin:/bin", "/bin/sh",
                             pkg + "/InstallFiles/install.sh", target},
                            30000, &out, &code),
            KST_OK);
  // The installer ran with KSTREG removed and a PATH of the system folders only. Its own exit code
  // is checked here, apart from the status of running it, and the target folder must not be left
  // behind.
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(fs::exists(target));
  // KST_REGISTRY would otherwise stay set for the tests that follow in this process and point into
  // a folder that is removed at tear-down.
  unsetenv("KST_REGISTRY");
}

}  // namespace
