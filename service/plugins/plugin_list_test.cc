// The registry entries, the full load with its probe, the load and unload requests, and the
// conflicts and platforms of the merged policy.
#include "service/plugins/plugin_list.h"

#include "service/plugins/plugin_test_env.h"

using namespace plugin_test;

namespace {

// Tests single entries through Read, and the list as a whole through plugin_CreateList,
// plugin_LoadList and the two requests.
class PluginListTest : public PluginTestEnv {
 protected:
  // Reads the product's entry into a fresh record.
  KstStatus Read(const std::wstring& id, PluginRecord* rec, std::wstring* why = nullptr) {
    RegKey key;
    EXPECT_EQ(reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key), KST_OK);
    return plugin_ReadRecord(&key, rec, why);
  }
};

// The default version comes from what follows the eighth character of the ID. KSTPRODA1003 leaves
// "1003" and gives "1.0.0", the last digit unused; KSTPROD1X leaves "X" and gives "X."; KSTPROD2
// leaves nothing and gives an empty version. The installed path defaults to the folder of the
// plugin path, so "/opt/p/lib.so" gives "/opt/p". A language is matched without case but kept as
// it was spelled: "gErMaN" stays, with the code 0407.
TEST_F(PluginListTest, RecordDefaultsComeFromTheSoftwareIdAndThePluginPath) {
  struct Case {
    std::wstring id;
    std::map<std::wstring, std::wstring> extra;
    std::wstring name, version, language, code, installed;
  } cases[] = {
      {L"KSTPRODA1003", {}, L"KSTPRODA1003", L"1.0.0", L"English", L"0409", L"/opt/p"},
      {L"KSTPROD2", {}, L"KSTPROD2", L"", L"English", L"0409", L"/opt/p"},
      {L"KSTPROD1X", {}, L"KSTPROD1X", L"X.", L"English", L"0409", L"/opt/p"},
      {L"KSTPRODA1", {{L"Product Name", L"Prod A"}, {L"Version", L"4.5"}, {L"Language", L"gErMaN"},
                      {L"Installed Path", L"/srv/a"}},
       L"Prod A", L"4.5", L"gErMaN", L"0407", L"/srv/a"},
      {L"KSTPRODB1", {{L"Language", L"Italian"}}, L"KSTPRODB1", L"1.", L"Italian", L"Italian", L"/opt/p"},
      // The code field holds 9 characters.
      {L"KSTPRODC1", {{L"Language", L"Portuguese-BR"}}, L"KSTPRODC1", L"1.", L"Portuguese-BR",
       L"Portugues", L"/opt/p"},
      // A version that does not fit its 24 characters counts as missing.
      {L"KSTPRODD100", {{L"Version", std::wstring(24, L'9')}}, L"KSTPRODD100", L"1.0.0", L"English",
       L"0409", L"/opt/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_WideToUtf8(c.id));
    // The values in extra come on top of the entry's usual ones, so an empty map tests the
    // defaults alone.
    Register(c.id, "/opt/p/lib.so", c.extra);
    PluginRecord* rec = plugin_NewRecord();
    ASSERT_EQ(Read(c.id, rec), KST_OK);
    EXPECT_EQ(std::wstring(rec->szProductName), c.name);
    EXPECT_EQ(std::wstring(rec->szVersion), c.version);
    EXPECT_EQ(std::wstring(rec->szLanguage), c.language);
    EXPECT_EQ(std::wstring(rec->szLanguageCode), c.code);
    EXPECT_EQ(std::wstring(rec->szInstalledPath), c.installed);
    plugin_FreeRecord(rec);
  }
}

// An empty value counts as missing, and so does a path too long for its field: LONGPATH, with 261
// characters, is refused as "no Plugin Path" and not as unsafe. Names may not be ".." or hold a
// slash; paths must be absolute and free of ".." steps.
TEST_F(PluginListTest, EntriesWithoutANeededValueOrWithAnEscapingNameAreRefused) {
  struct Case {
    std::wstring id;
    std::map<std::wstring, std::wstring> values;
    std::wstring why;
  } cases[] = {
      {L"NOPATH", {{L"Plugin Path", L""}}, L"no Plugin Path"},
      {L"NOUNINST", {{L"Uninstall Command", L""}}, L"no Uninstall Command"},
      {L"LONGPATH", {{L"Plugin Path", L"/" + std::wstring(260, L'a')}}, L"no Plugin Path"},
      {L"DOTS", {{L"Software ID", L".."}}, L"unsafe Software ID"},
      {L"SLASH", {{L"Software ID", L"a/b"}}, L"unsafe Software ID"},
      {L"NAME", {{L"Product Name", L"../x"}}, L"unsafe Product Name"},
      {L"REL", {{L"Plugin Path", L"lib.so"}}, L"unsafe Plugin Path"},
      {L"UP", {{L"Plugin Path", L"/opt/../etc/lib.so"}}, L"unsafe Plugin Path"},
      {L"INST", {{L"Installed Path", L"/opt/p/../../etc"}}, L"unsafe Installed Path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_WideToUtf8(c.id));
    Register(c.id, "/opt/p/lib.so", c.values);
    PluginRecord* rec = plugin_NewRecord();
    std::wstring why;
    EXPECT_EQ(Read(c.id, rec, &why), KST_E_FAIL);
    EXPECT_EQ(why, c.why);
    // A refused record is only partly filled but still belongs to the caller.
    plugin_FreeRecord(rec);
  }
  // The full load skips them all, says why in the log and in the published states.
  Register(L"GOOD0001", SampleA());
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"GOOD0001"});
  // The log names the entry by its subkey, DOTS, and not by the refused ID "..".
  EXPECT_TRUE(LogHas(L"The plugin entry DOTS was skipped: unsafe Software ID."));
  // Stays false when the entry is absent as well as when its state differs, so both fail the
  // check.
  bool seen = false;
  for (const PluginHealthEntry& e : plugin_HealthEntries())
    if (e.szSoftwareID == L"NOUNINST") seen = e.szState == L"skipped: no Uninstall Command";
  EXPECT_TRUE(seen);
}

// The first value has an empty piece in the middle and one at the end, and two names remain.
TEST_F(PluginListTest, ConflictsSkipEmptyPiecesAndKeepTwenty) {
  PluginRecord* rec = plugin_NewRecord();
  plugin_ParseConflicts(L"KSTAAAA1000||KSTBBBB1000|", rec);
  ASSERT_EQ(rec->nConflicts, 2);
  EXPECT_EQ(std::wstring(rec->aszConflicts[0]), L"KSTAAAA1000");
  EXPECT_EQ(std::wstring(rec->aszConflicts[1]), L"KSTBBBB1000");
  EXPECT_FALSE(LogHas(L"dropped"));

  std::wstring many;
  for (int i = 0; i < 23; ++i) many += L"P" + std::to_wstring(i) + L"|";
  // Parsed into the same record on purpose: the second value must replace the first. Of P0 to P22
  // the first twenty stay, so slot 19 holds P19 and three are dropped; had the two old names
  // stayed, slot 19 would hold P17.
  plugin_ParseConflicts(many, rec);
  EXPECT_EQ(rec->nConflicts, PLUGIN_MAX_CONFLICTS);
  EXPECT_EQ(std::wstring(rec->aszConflicts[19]), L"P19");
  EXPECT_TRUE(LogHas(L"3 were dropped"));
  plugin_FreeRecord(rec);
}

// KSTSMPLA1300 has platforms at load time and KSTSMPLW2100 has none, so the refresh may touch only
// the second.
TEST_F(PluginListTest, PlatformsAndConflictsComeFromTheMergedPolicyAndTheRefresh) {
  Register(L"KSTSMPLA1300", SampleA());
  Register(L"KSTSMPLW2100", SampleW());
  Policy(L"KSTSMPLA1300", L"Platforms", L"WNTW");
  Policy(L"KSTSMPLA1300", L"Conflicts", L"KSTOLD001000");
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  // The refresh reads the products that had no platforms yet; the others keep theirs.
  Policy(L"KSTSMPLA1300", L"Conflicts", L"KSTNEW001000");
  Policy(L"KSTSMPLW2100", L"Platforms", L"WNTW");
  Policy(L"KSTSMPLW2100", L"Conflicts", L"X|Y");
  plugin_RefreshConflicts();
  std::map<std::wstring, std::pair<int, std::wstring>> got;
  plugin_Walk([&](PluginRecord* r) {
    // -1 stands for a record without platforms, to tell it from one that has platforms and no
    // conflicts.
    got[r->szSoftwareID] = {r->bHasPlatforms ? r->nConflicts : -1, r->aszConflicts[0]};
    return false;
  });
  // The old conflict stays although the policy now names another, because the platforms were
  // already known.
  EXPECT_EQ(got[L"KSTSMPLA1300"], std::make_pair(1, std::wstring(L"KSTOLD001000")));
  EXPECT_EQ(got[L"KSTSMPLW2100"], std::make_pair(2, std::wstring(L"X")));
}

// One product for each outcome of the probe. Two working libraries, one without exports, one whose
// file is gone, one that says it is not installed, and one file that is no library.
TEST_F(PluginListTest, FullLoadProbesEachLibraryAndTellsTheFailuresApart) {
  const std::string gone = CopyLibrary(SampleA(), "gone.so");
  // A copy, because unregistering this product deletes its library file; the fixture itself must
  // survive for other tests.
  const std::string notInstalled = CopyLibrary(Fixture("notinstalled"), "ni.so");
  const std::string garbage = (dir / "lib" / "garbage.so").string();
  std::ofstream(garbage) << "not a library";
  // Removed before the load, so the registered path names no file.
  std::filesystem::remove(gone);
  // Registered out of name order, so the order checked below can only come from the registry.
  Register(L"KSTSMPLW2100", SampleW());
  Register(L"KSTSMPLA1300", SampleA());
  Register(L"KSTAGENT2000", SampleA(), {{L"Version", L"2.0.7"}});
  Register(L"KSTNOEXP1000", Fixture("noexports"));
  Register(L"KSTGONE01000", gone);
  Register(L"KSTNOTIN1000", notInstalled);
  Register(L"KSTBROKN1000", garbage);
  ASSERT_EQ(plugin_CreateList(), KST_OK);

  // The list runs in the reverse of the registry's (name) order.
  EXPECT_EQ(ListIds(), (std::vector<std::wstring>{L"KSTSMPLW2100", L"KSTSMPLA1300", L"KSTNOTIN1000",
                                                  L"KSTNOEXP1000", L"KSTGONE01000", L"KSTBROKN1000",
                                                  L"KSTAGENT2000"}));
  std::map<std::wstring, std::pair<int, int>> flags;  // bUnicode, bNotInstalled
  plugin_Walk([&](PluginRecord* r) {
    flags[r->szSoftwareID] = {r->bUnicode, r->bNotInstalled};
    return false;
  });
  EXPECT_EQ(flags[L"KSTSMPLW2100"], std::make_pair(1, 0));
  EXPECT_EQ(flags[L"KSTSMPLA1300"], std::make_pair(0, 0));
  // The full load keeps a product that is gone in the list, marked bNotInstalled;
  // plugin_LoadRequest would free such a record instead.
  EXPECT_EQ(flags[L"KSTGONE01000"], std::make_pair(0, 1));
  EXPECT_EQ(flags[L"KSTNOTIN1000"], std::make_pair(0, 1));
  // A library that fails to load is not taken as a product that is gone: no mark here, and its
  // entry stays registered below.
  EXPECT_EQ(flags[L"KSTBROKN1000"], std::make_pair(0, 0));

  std::map<std::wstring, std::wstring> state;
  for (const PluginHealthEntry& e : plugin_HealthEntries()) state[e.szSoftwareID] = e.szState;
  EXPECT_EQ(state[L"KSTSMPLW2100"], L"loaded");
  EXPECT_EQ(state[L"KSTNOEXP1000"], L"no exports");
  EXPECT_EQ(state[L"KSTGONE01000"], L"file missing");
  EXPECT_EQ(state[L"KSTNOTIN1000"], L"not installed");
  // Compares only the start, since the rest is the reason of the failure and may differ between
  // machines.
  EXPECT_EQ(state[L"KSTBROKN1000"].rfind(L"load failed: ", 0), 0u);

  // Gone products are unregistered; the one that said "not installed" loses its library too.
  EXPECT_FALSE(Registered(L"KSTGONE01000"));
  EXPECT_FALSE(Registered(L"KSTNOTIN1000"));
  EXPECT_FALSE(std::filesystem::exists(notInstalled));
  EXPECT_TRUE(Registered(L"KSTBROKN1000"));
  // Taken from the "Version" value of the KSTAGENT2000 entry.
  EXPECT_EQ(AgentPluginVersion(), L"2.0.7");
}

// Tells two cases apart that both keep the list: an empty root key gives KST_OK, a missing one
// KST_E_FAIL.
TEST_F(PluginListTest, ARootWithoutEntriesKeepsTheListAndAMissingRootFails) {
  ASSERT_EQ(plugin_CreateList(), KST_OK);  // no entries: empty list
  Register(L"KSTSMPLA1300", SampleA());
  ASSERT_EQ(plugin_LoadList(), KST_OK);
  // Deletes only the product's subkey; the root key stays, now with no subkeys.
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\KSTSMPLA1300"), KST_OK);
  EXPECT_EQ(plugin_LoadList(), KST_OK);
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KSTSMPLA1300"});
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, PLUGIN_ROOT_KEY), KST_OK);
  EXPECT_EQ(plugin_LoadList(), KST_E_FAIL);
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KSTSMPLA1300"});
}

// Follows one product through load and unload, with IDs in other spellings to show that case does
// not matter.
TEST_F(PluginListTest, LoadAndUnloadRequests) {
  Register(L"KSTSMPLA1300", SampleA());
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  // Registered after the list was made, so only the load request can bring it in.
  Register(L"KSTSMPLW2100", SampleW());

  // A load request appends the entry read anew and probes it at once.
  EXPECT_TRUE(plugin_LoadRequest(L"kstsmplw2100"));
  EXPECT_EQ(ListIds(), (std::vector<std::wstring>{L"KSTSMPLA1300", L"KSTSMPLW2100"}));
  bool wide = false;
  plugin_WithRecord(L"KSTSMPLW2100", [&](PluginRecord* r) { wide = r->bUnicode; });
  EXPECT_TRUE(wide);
  // Without its subkey the request still removes the record, and says it did not load.
  ASSERT_EQ(reg_DeleteTree(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\KSTSMPLA1300"), KST_OK);
  // The old record is taken out before the registry is read, so a failed read cannot bring it
  // back.
  EXPECT_FALSE(plugin_LoadRequest(L"KSTSMPLA1300"));
  EXPECT_EQ(ListIds(), std::vector<std::wstring>{L"KSTSMPLW2100"});

  EXPECT_FALSE(plugin_UnloadRequest(L"KSTNONE01000"));
  EXPECT_TRUE(plugin_UnloadRequest(L"KstSmplW2100"));
  EXPECT_TRUE(ListIds().empty());
  // A second unload finds no record, just as for a product that was never there.
  EXPECT_FALSE(plugin_UnloadRequest(L"KSTSMPLW2100"));
}

}  // namespace
