// kstsetup.exe as an administrator runs it on Windows, against a target folder and a registry
// store of the test's own: an installation from a small package (its tree, files, registry
// entries, Run key value and the agent's service, whose start fails without a kstsvc.exe:
// exit code 5), then the agent's own uninstall command, which leaves no registration behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/svcmgr.h"

namespace {

std::wstring W(const std::string& s) { return text_Utf8ToWide(s); }

// Binary mode keeps the "\r\n" of the package texts as written; text mode would turn it into
// "\r\r\n". The stream is a temporary, so the file is closed before the function returns and the
// installer can read it whole.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(W(path).c_str(), std::ios::binary) << text;
}

bool Exists(const std::string& path) { return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring RegValue(const std::wstring& key, const std::wstring& name) {
  RegKey k;
  std::wstring v;
  if (reg_OpenKey(REG_HKLM, key, &k) != KST_OK || reg_GetString(&k, name, &v) != KST_OK) return L"<none>";
  return v;
}

bool KeyExists(const std::wstring& key) {
  RegKey k;
  return reg_OpenKey(REG_HKLM, key, &k) == KST_OK;
}

// The negative results tell the harness's own failures from the exit codes the test expects (0 and
// 5): -1 not started, -2 not ended within 120 seconds, -3 no exit code to read.
int RunProgram(const std::string& program, const std::wstring& args) {
  std::wstring cmd = L"\"" + W(program) + L"\" " + args;
  PStartOptions opt;
  opt.bHidden = true;
  PProcess p;
  if (pproc_Start(cmd, opt, &p) != KST_OK) return -1;
  if (pproc_Wait(p, 120000) != KST_OK) return -2;
  uint32_t code = 0;
  return pproc_GetExitCode(p, &code) == KST_OK ? static_cast<int>(code) : -3;
}

constexpr const wchar_t* kAgentKey = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* kPlugin = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins\\KSTAGENT1000";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(SetupProgramWin32Test, InstallsFromAPackageAndItsUninstallCommandRemovesTheRegistrations) {
  // The service name is fixed, unlike the folder and the registry store, which are made for this
  // run. An agent already present would be changed and deleted below, so the test leaves before it
  // touches anything.
  if (pscm_State(L"QRVMAGENT32") != PSCM_NO_SERVICE) GTEST_SKIP() << "an agent service exists here: not the test's";
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // GetTempPathW ends its path with a backslash, so the folder name is appended directly; the
  // process id keeps parallel runs apart.
  std::string root = text_WideToUtf8(base) + "kst-setup-" + std::to_string(GetCurrentProcessId());
  for (char& c : root)
    if (c == '\\') c = '/';
  std::string pkg = root + "/pkg", target = root + "/KSTAgent";
  CreateDirectoryW(W(root).c_str(), nullptr);
  CreateDirectoryW(W(pkg).c_str(), nullptr);
  // The copy serves twice: it is the program that is run, and it is File0 of the package, which
  // the uninstall step later starts from the target.
  ASSERT_TRUE(CopyFileW(W(KST_TEST_KSTSETUP).c_str(), W(pkg + "/kstsetup.exe").c_str(), FALSE));
  WriteText(pkg + "/Install.pkg",
            "[Install]\r\nSoftwareID=KSTAGENT1000\r\nVersion=2.0.0.0\r\nLanguage=0409\r\n"
            "[Files]\r\nFile0=kstsetup.exe\r\nFile1=Agent.ini\r\n");
  WriteText(pkg + "/Agent.ini", "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n");
  std::string store = root + "/registry.db";
  // These variables must be set before RunProgram, because the installer is a separate process and
  // gets its settings from the environment it is started with.
  _putenv_s("KST_REGISTRY", store.c_str());
  _putenv_s("KST_RUNTIME_DIR", (root + "/run").c_str());
  _putenv_s("KST_SETUP_PAUSE_PERCENT", "0");
  // The test process uses the same store file, so that RegValue and KeyExists read what the
  // installer wrote.
  reg_SetStorePath(store);
  {
    RegKey run;  // a machine has its Run key; the NT family only opens it
    ASSERT_EQ(reg_CreateKey(REG_HKLM, kRunKey, &run), KST_OK);
  }

  // Code 5 reports the failed start only. The checks that follow show that the files, registry
  // entries and service stay in place after it.
  EXPECT_EQ(RunProgram(pkg + "/kstsetup.exe", L"/install /showui=0 /installpath=" + W(target)), 5)
      << "installed, but the service cannot start without kstsvc.exe";
  // The first three names come from the package folder, Install.pkg among them although its own
  // [Files] list does not name it. The others have no source in the package: the installer makes
  // them.
  for (const char* f : {"kstsetup.exe", "Agent.ini", "Install.pkg", "AgUnpack", "AgArchv", "AgentDB/Data",
                        "AgentDB/Policy", "AgentDB/Task", "AgentDB/Event"})
    EXPECT_TRUE(Exists(target + "/" + f)) << f;
  // The target was given with slashes, but the registry and the service must hold backslashes, so
  // the expected values are built from this second form.
  std::wstring native = W(target);
  for (wchar_t& c : native)
    if (c == L'/') c = L'\\';
  EXPECT_EQ(RegValue(kAgentKey, L"Installed Path"), native);
  EXPECT_EQ(RegValue(kPlugin, L"Plugin Path"), native + L"\\kstself.dll");
  EXPECT_EQ(RegValue(kPlugin, L"Uninstall Command"), L"\"" + native + L"\\kstsetup.exe\" /remove");
  EXPECT_EQ(RegValue(kPlugin, L"Version"), L"2.0.0.0");
  EXPECT_EQ(RegValue(L"Software\\Quorvane\\HWN\\Shared Components\\Events\\Forwarding", L"Kst Event Forwarding Program"),
            native + L"\\ksevtinf.dll");
  EXPECT_TRUE(KeyExists(std::wstring(kAgentKey) + L"\\Tasks"));
  EXPECT_EQ(RegValue(kRunKey, L"QrvmAgent_UI"), L"\"" + native + L"\\ksttray.exe\"");
  PScmService svc;
  // An assertion rather than an expectation, because the lines below read the fields this query
  // fills.
  ASSERT_EQ(pscm_Query(L"QRVMAGENT32", &svc), KST_OK);
  EXPECT_EQ(svc.szCommandLine, L"\"" + native + L"\\kstsvc.exe\"");
  EXPECT_TRUE(svc.bAutoStart);
  EXPECT_EQ(svc.szDisplayName, L"QRV Management Agent Service");

  // The installed copy is run with the same /remove that the "Uninstall Command" value holds, so
  // the registered way out is what gets tested.
  EXPECT_EQ(RunProgram(target + "/kstsetup.exe", L"/remove"), 0);
  EXPECT_EQ(pscm_State(L"QRVMAGENT32"), PSCM_NO_SERVICE);
  EXPECT_FALSE(KeyExists(kAgentKey));
  EXPECT_FALSE(KeyExists(kPlugin));
  EXPECT_EQ(RegValue(kRunKey, L"QrvmAgent_UI"), L"<none>");
  EXPECT_FALSE(Exists(target + "/AgentDB"));
  // The agent's data is gone as soon as the command ends, while this marker stays in the target
  // beside the program files.
  EXPECT_TRUE(Exists(target + "/kstsetup.removed")) << "the program files wait for the cleanup program";

  // A service left over from a failed run would make the next run skip at its first line, so it is
  // deleted whatever happened above.
  kst_ignore(pscm_Delete(L"QRVMAGENT32"), "a failed removal leaves no service behind either");
  kst_ignore(reg_DeleteTree(REG_HKLM, L"Software"), "the test's own store");
  reg_SetStorePath("");
  // Later tests in this process, and the programs they start, must not inherit this store or
  // runtime folder.
  for (const char* v : {"KST_REGISTRY", "KST_RUNTIME_DIR", "KST_SETUP_PAUSE_PERCENT"}) _putenv_s(v, "");
}

}  // namespace
