// Removal of an agent directory, called in-process: the registrations of every Software ID the
// agent had, the property files' rule, and the wait for the service program.
#include <gtest/gtest.h>

#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_remove.h"
#include "tools/kstsetup/setup_test_util.h"

namespace {

using namespace setuptest;
using namespace std::chrono_literals;

// Gives each test an agent directory holding an AgentDB/Event tree inside the temporary root, with
// settings that point into the same root. The directory is not target_, so a removal acts on the
// path it is given and not on the default target.
class SetupRemoveTest : public SetupRoot {
 protected:
  void SetUp() override {
    SetupRoot::SetUp();
    // Read only after SetupRoot::SetUp has set the environment variables; read earlier, the
    // settings would name the machine's own unit directory and service manager.
    settings_ = setup_ReadSettings();
    dir_ = root_ + "/opt/Agent";
    fs::create_directories(dir_ + "/AgentDB/Event");
  }
  void Plugin(const std::wstring& root, const std::wstring& id) { RegSet(root + L"\\" + id, L"Software ID", id); }
  SetupSettings settings_;
  std::string dir_;
};

// The agent's IDs come from two files: one from Agent.ini, two from the legacy list in
// Install.pkg. Each must vanish under both registry roots, while KstSmplW2100, which neither file
// names, must stay under both.
TEST_F(SetupRemoveTest, EveryLegacySoftwareIdLosesItsRegistrations) {
  WriteText(dir_ + "/Agent.ini", "[Agent]\r\nSoftwareID=KSTAGENT1000\r\n");
  // The blank after the first separator and the doubled one at the end test the splitting: two IDs
  // result, and no empty one.
  WriteText(dir_ + "/Install.pkg", "[Legacy]\r\nLegacySoftwareID=KSTAGENT0900; KSTAGENT0800;;\r\n");
  for (const wchar_t* id : {L"KSTAGENT1000", L"KSTAGENT0900", L"KSTAGENT0800", L"KstSmplW2100"}) {
    Plugin(SETUP_PLUGIN_ROOT, id);
    Plugin(SETUP_KEPT_PLUGIN_ROOT, id);
  }
  setup_RemoveAgentAt(settings_, true, dir_);
  for (const wchar_t* id : {L"KSTAGENT1000", L"KSTAGENT0900", L"KSTAGENT0800"}) {
    EXPECT_FALSE(RegKeyExists(std::wstring(SETUP_PLUGIN_ROOT) + L"\\" + id)) << id;
    EXPECT_FALSE(RegKeyExists(std::wstring(SETUP_KEPT_PLUGIN_ROOT) + L"\\" + id)) << id;
  }
  EXPECT_TRUE(RegKeyExists(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KstSmplW2100"));
  EXPECT_TRUE(RegKeyExists(std::wstring(SETUP_KEPT_PLUGIN_ROOT) + L"\\KstSmplW2100"));
  EXPECT_EQ(RegString(SETUP_AGENT_KEY, L"Installed Path"), L"N/A");
}

// Agent.ini names no ID and the legacy list holds only separators and blanks, so an empty item
// must not be taken for an ID that reaches another product's key.
TEST_F(SetupRemoveTest, AnAgentWithoutSoftwareIdsLeavesOtherProductsAlone) {
  WriteText(dir_ + "/Agent.ini", "[Agent]\r\n");
  WriteText(dir_ + "/Install.pkg", "[Legacy]\r\nLegacySoftwareID=;  ;\r\n");
  Plugin(SETUP_PLUGIN_ROOT, L"KstSmplA1300");
  setup_RemoveAgentAt(settings_, true, dir_);
  EXPECT_TRUE(RegKeyExists(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KstSmplA1300"));
}

// The name match ignores case and accepts a longer section name: [kstagent1000] and
// [KstAgent1000\Events] both keep the file.
TEST_F(SetupRemoveTest, PropertyFilesAreKeptOnlyForTheAgentsOwnSection) {
  struct Case {
    const char* props;
    bool bKept;
  } cases[] = {
      {"[Machine]\r\n[KstAgent1000\\Events]\r\nX=1\r\n", true},
      {"[kstagent1000]\r\n", true},
      {"[Policy]\r\n[Machine]\r\n", false},
      {"[KstSmplW2100]\r\n", false},
  };
  for (const Case& c : cases) {
    WriteText(dir_ + "/Props.ini", c.props);
    WriteText(dir_ + "/FullProps.ini", "[old]\r\n");
    setup_SettlePropertyFiles(dir_);
    if (c.bKept) {
      EXPECT_EQ(ReadText(dir_ + "/FullProps.ini"), c.props);
    } else {
      EXPECT_FALSE(fs::exists(dir_ + "/Props.ini")) << c.props;
      EXPECT_FALSE(fs::exists(dir_ + "/FullProps.ini")) << c.props;
    }
  }
}

TEST_F(SetupRemoveTest, RemovalWaitsForThisAgentsServiceProgramOnly) {
  // A stand-in service program that ends by itself; started once the list shows the child as
  // that program (before its exec it is a copy of this test).
  auto start = [](const std::string& program, const wchar_t* seconds, PProcess* p) {
    std::wstring cmd;
    ASSERT_EQ(pproc_BuildCommandLine({text_Utf8ToWide(program), seconds}, &cmd), KST_OK);
    ASSERT_EQ(pproc_Start(cmd, PStartOptions{}, p), KST_OK);
    ASSERT_TRUE(WaitFor([&] {
      std::vector<PProcessEntry> list;
      if (pproc_List(&list) != KST_OK) return false;
      for (const auto& e : list)
        if (e.nPid == p->nPid && e.path == program) return true;
      return false;
    }, 5s));
  };
  fs::copy_file("/bin/sleep", dir_ + "/kstsvc");
  PProcess p;
  start(dir_ + "/kstsvc", L"2", &p);
  auto t0 = std::chrono::steady_clock::now();
  setup_RemoveAgentAt(settings_, true, dir_);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms) << "the removal ended before the service program";
  EXPECT_EQ(pproc_Wait(p, 5000), KST_OK);

  // One of another directory is not waited for.
  std::string other = root_ + "/elsewhere";
  fs::create_directories(other);
  fs::copy_file("/bin/sleep", other + "/kstsvc");
  PProcess q;
  start(other + "/kstsvc", L"30", &q);
  setup_RemoveAgentAt(settings_, true, dir_);
  // A zero wait that times out shows q still running: the removal neither ended it nor waited out
  // its 30 s.
  EXPECT_EQ(pproc_Wait(q, 0), KST_E_TIMEOUT);
  kst_ignore(pproc_Terminate(q), "test clean-up");
}

// With "N/A" as the installed path there is no agent to remove, and the installer's own directory
// is not taken in its place: its log and the plugin registration stay.
TEST_F(SetupRemoveTest, RemoveModeWithoutAnInstalledAgentDeletesOnlyTheAgentKey) {
  RegSet(SETUP_AGENT_KEY, L"Installed Path", L"N/A");
  Plugin(SETUP_PLUGIN_ROOT, L"KSTAGENT1000");
  WriteText(dir_ + "/history.log", "x");
  setup_RemoveMode(settings_, true, dir_);
  EXPECT_FALSE(RegKeyExists(SETUP_AGENT_KEY));
  EXPECT_TRUE(RegKeyExists(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KSTAGENT1000"));
  EXPECT_TRUE(fs::exists(dir_ + "/history.log"));
}

TEST_F(SetupRemoveTest, KeptRegistrationsMoveIntoThePluginRegistry) {
  // A value one level down checks that the whole tree moves; copying only the product key's own
  // values would lose Deep.
  RegSet(std::wstring(SETUP_KEPT_PLUGIN_ROOT) + L"\\KstSmplW2100\\Sub", L"Deep", L"1");
  RegSet(std::wstring(SETUP_KEPT_PLUGIN_ROOT) + L"\\KstSmplW2100", L"Plugin Path", L"/x/kstsmplw.so");
  setup_RestoreKeptPlugins();
  EXPECT_EQ(RegString(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KstSmplW2100", L"Plugin Path"), L"/x/kstsmplw.so");
  EXPECT_EQ(RegString(std::wstring(SETUP_PLUGIN_ROOT) + L"\\KstSmplW2100\\Sub", L"Deep"), L"1");
  EXPECT_FALSE(RegKeyExists(SETUP_KEPT_PLUGIN_ROOT));
}

}  // namespace
