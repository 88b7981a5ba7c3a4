// Collections over a temporary agent directory: what each file holds after the first
// collection, after one that changed nothing, and after products disappeared.
#include <chrono>
#include <set>

#include "platform/clock_test_util.h"
#include "platform/file.h"

#include "service/props/props_test_util.h"

namespace props_test {
namespace {

using Keys = std::set<std::pair<std::wstring, std::wstring>>;

// Every (section, key) of a file.
Keys KeysOf(const Ini& ini) {
  // Pairs rather than sections are collected, so a section without keys adds nothing. An unchanged
  // product leaves such an empty section in the incremental file once its marker is removed, and
  // the comparisons below need not list it.
  Keys out;
  for (const auto& [section, keys] : ini)
    for (const auto& kv : keys) out.emplace(section, kv.first);
  return out;
}

// The plugin path names no existing file, so the version stamp cannot be read and "PluginVersion"
// becomes "N/A". Only the "Version" of the General section follows the argument; "Edition" and
// "LastScan" stay the same and serve as the unchanged values.
FakeProduct Product(const std::wstring& id, const std::wstring& value = L"1.0") {
  FakeProduct p;
  p.view = {id, L"/nonexistent/" + id + L".so", L"0407"};
  p.sections = {{L"General", {{L"Version", value}, {L"Edition", L"Pro"}}},
                {L"Scan", {{L"LastScan", L"yesterday"}}}};
  return p;
}

class CollectTest : public PropsFixture {};

// With no full file there are no section names to mark and no old values to compare with, so a
// product's values all count as changed and go to both files.
TEST_F(CollectTest, FirstCollectionFillsBothFilesWithoutMarkers) {
  products = {Product(L"PRODA")};
  ASSERT_EQ(props_Collect(ctx), KST_OK);

  const Ini inc = Read(Inc()), full = Read(Full());
  EXPECT_FALSE(inc.empty());
  for (const auto& [section, keys] : inc)
    for (const auto& kv : keys) EXPECT_NE(kv.first, PROPS_DELETE_KEY) << section;
  // Everything reported is in both files; the full file adds only its "FullProps" flag.
  Keys incKeys = KeysOf(inc), fullKeys = KeysOf(full);
  // props_WriteVersions writes this flag to the full file alone; without the erase the two sets
  // would differ by exactly this pair.
  fullKeys.erase({L"PropsVersion", L"FullProps"});
  EXPECT_EQ(incKeys, fullKeys);
  EXPECT_EQ(Value(Full(), L"PropsVersion", L"FullProps"), L"1");
  EXPECT_EQ(Value(Inc(), L"PropsVersion", L"FullProps"), L"<missing>");
  // The key is written even when there was no version before: an empty value here, as opposed to
  // "<missing>" for the flag above.
  EXPECT_EQ(Value(Inc(), L"PropsVersion", L"PrevVersion"), L"");
  EXPECT_EQ(Value(Inc(), L"PropsVersion", L"Version").size(), 14u);
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"Language"), L"0407");
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"PluginVersion"), L"N/A");
  EXPECT_EQ(Value(Full(), L"PRODA\\Scan", L"LastScan"), L"yesterday");
  // No site list, event filter, policy or tasks yet: each reports "0".
  for (const wchar_t* s : {L"SiteinfoVersion", L"EventFilterVersion", L"PolicyVersion", L"TaskVersion"})
    EXPECT_EQ(Value(Inc(), s, L"Version"), L"0") << s;
}

TEST_F(CollectTest, SystemInfoKeysInTheirOrder) {
  // The letters are not adjacent and the second drive has no free bytes: it must still get both of
  // its keys, named by its own letter.
  machine.drives = {{L'C', 10737418240ull, 1073741823ull}, {L'E', 2147483648ull, 0}};
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  // A vector keeps the keys as the file lists them; the sorted Keys set used elsewhere would hide
  // a changed order.
  std::vector<std::wstring> order;
  for (const auto& [section, keys] : Read(Full()))
    if (section == L"SystemInfo")
      for (const auto& kv : keys) order.push_back(kv.first);
  const std::vector<std::wstring> expected = {
      L"PlatformID", L"ComputerName", L"UserName", L"DomainName", L"CPUType", L"NumOfCPU",
      L"CPUSpeed", L"CPUSerialNumber", L"OSType", L"OSPlatform", L"OSVersion", L"OSBuildNum",
      L"OSCsdVersion", L"OSOEMId", L"TotalPhysicalMemory", L"FreeMemory", L"IPAddress",
      L"IPHostName", L"IPXAddress", L"NETAddress", L"LastUpdate", L"TimeZone", L"DefaultLangID",
      L"DriveCTotalSpace", L"DriveCFreeSpace", L"DriveETotalSpace", L"DriveEFreeSpace",
      L"NumOfHardDrives", L"TotalDiskSpace", L"FreeDiskSpace"};
  EXPECT_EQ(order, expected);
}

// The second run compares against the full file of the first, so equal product and system values
// stay out of the incremental file.
TEST_F(CollectTest, UnchangedCollectionLeavesOnlyVersionsAndAlwaysWrittenKeys) {
  products = {Product(L"PRODA"), Product(L"PRODB")};
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  const std::wstring first = Value(Full(), L"PropsVersion", L"Version");
  machine.text[L"free"] = L"7000 MB";  // moves every time; reported without comparing anyway
  ASSERT_EQ(props_Collect(ctx), KST_OK);

  // The version sections are written without a comparison, and so are the three SystemInfo keys.
  // Neither PRODA nor PRODB appears, although both were reported again.
  const Keys expected = {
      {L"PropsVersion", L"PrevVersion"}, {L"PropsVersion", L"Version"},
      {L"SiteinfoVersion", L"Version"}, {L"EventFilterVersion", L"Version"},
      {L"PolicyVersion", L"Version"}, {L"TaskVersion", L"Version"},
      {L"SystemInfo", L"FreeMemory"}, {L"SystemInfo", L"LastUpdate"},
      {L"SystemInfo", L"FreeDiskSpace"}};
  EXPECT_EQ(KeysOf(Read(Inc())), expected);
  // The incremental file describes the step from exactly this version, so its PrevVersion has to
  // be the version the first collection gave.
  EXPECT_EQ(Value(Inc(), L"PropsVersion", L"PrevVersion"), first);
  // Two collections within one second still get different versions.
  EXPECT_NE(Value(Inc(), L"PropsVersion", L"Version"), first);
  // The full file keeps values that the incremental one leaves out, because reporting the section
  // removed its marker before the values were compared.
  EXPECT_EQ(Value(Full(), L"PRODB\\Scan", L"LastScan"), L"yesterday");
}

// The second run changes a product value, a computer name and the mere case of a user name, so
// each path of the comparison is taken once.
TEST_F(CollectTest, ChangedValuesReachBothFilesAndCaseOnlyChangesDoNot) {
  products = {Product(L"PRODA", L"1.0")};
  machine.text[L"user"] = L"alice";
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  products = {Product(L"PRODA", L"2.0")};
  machine.text[L"user"] = L"ALICE";
  machine.text[L"computer"] = L"HOST2";
  ASSERT_EQ(props_Collect(ctx), KST_OK);

  EXPECT_EQ(Value(Inc(), L"PRODA\\General", L"Version"), L"2.0");
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"Version"), L"2.0");
  // Changes are found per key, not per section: "Version" went from 1.0 to 2.0, while its
  // neighbour "Edition" is still "Pro" and is not sent.
  EXPECT_EQ(Value(Inc(), L"PRODA\\General", L"Edition"), L"<missing>");
  EXPECT_EQ(Value(Inc(), L"SystemInfo", L"ComputerName"), L"HOST2");
  EXPECT_EQ(Value(Inc(), L"SystemInfo", L"UserName"), L"<missing>");
  // The full file keeps the old spelling too, since the comparison returns before either file is
  // written.
  EXPECT_EQ(Value(Full(), L"SystemInfo", L"UserName"), L"alice");
}

// A product that is no longer walked and one whose call fails end alike: nobody removes their
// markers, so props_DropMarkedSections deletes their sections from the full file.
TEST_F(CollectTest, SectionsNobodyReportsAreMarkedAndDropped) {
  FakeProduct failing = Product(L"PRODC");
  products = {Product(L"PRODA"), Product(L"PRODB"), failing};
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  // A result of 0 makes props_ReportPluginGeneral return before it writes "PluginVersion" or
  // "Language", so PRODC's General section gets nothing from there either.
  failing.nResult = 0;  // its properties call fails: no keys, no General stamps
  products = {Product(L"PRODA"), failing};  // PRODB was removed
  ASSERT_EQ(props_Collect(ctx), KST_OK);

  for (const wchar_t* gone : {L"PRODB\\General", L"PRODB\\Scan", L"PRODC\\General", L"PRODC\\Scan"}) {
    // The marker must stay in the incremental file, where it is the only trace of the removed
    // section.
    EXPECT_EQ(Value(Inc(), gone, PROPS_DELETE_KEY), L"1") << gone;
    EXPECT_EQ(Value(Full(), gone, L"Version"), L"<missing>") << gone;
  }
  // A search with rfind from position 0 can match only at the start of the name, so this is a
  // prefix test that covers every section of PRODB.
  for (const auto& [section, keys] : Read(Full())) EXPECT_EQ(section.rfind(L"PRODB", 0), std::wstring::npos);
  for (const wchar_t* kept : {L"PRODA\\General", L"PRODA\\Scan", L"SystemInfo", L"TaskVersion"})
    EXPECT_EQ(Value(Inc(), kept, PROPS_DELETE_KEY), L"<missing>") << kept;
  // "Edition" was not written in the second run; it survives because only marked sections are
  // dropped, not keys that were left out.
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"Edition"), L"Pro");
}

// A full file with more section names than a 4096-character list holds: every removed
// product still leaves it.
TEST_F(CollectTest, ManyRemovedProductsAllLeaveTheFullFile) {
  // Each product has two sections, and its names take at least 59 characters (23 + 8 for
  // "\General", 23 + 5 for "\Scan"), so 150 products need more than 8850.
  for (int i = 0; i < 150; ++i) products.push_back(Product(L"PRODUCT_WITH_LONG_NAME_" + std::to_wstring(i)));
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  // With no product left to walk, the markers of all 300 product sections stay, and one pass has
  // to drop them all.
  products.clear();
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  for (const auto& [section, keys] : Read(Full()))
    EXPECT_EQ(section.rfind(L"PRODUCT_", 0), std::wstring::npos) << section;
}

TEST_F(CollectTest, FileVersionsComeFromSiteListAndEventFilter) {
  // The section read differs from the one reported: [SiteInfo] in this file becomes
  // "SiteinfoVersion", and [EventFilter] below becomes "EventFilterVersion".
  Write(root / "SiteInfo.ini", "[SiteInfo]\nVersion=17\n");
  Write(root / "EvtFiltr.ini", "[EventFilter]\nVersion=3\n");
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  ASSERT_EQ(props_Collect(ctx), KST_OK);  // written again even though unchanged
  EXPECT_EQ(Value(Inc(), L"SiteinfoVersion", L"Version"), L"17");
  EXPECT_EQ(Value(Inc(), L"EventFilterVersion", L"Version"), L"3");
}

TEST_F(CollectTest, FullFileIsMadeFromTheIncrementalWhenMissing) {
  products = {Product(L"PRODA")};
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  const std::wstring first = Value(Full(), L"PropsVersion", L"Version");
  // props_Collect copies the incremental file to the missing full file before it deletes the
  // incremental one; in the opposite order there would be nothing left to copy.
  fs::remove(root / "FullProps.ini");
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  // The last incremental file held every key, so nothing is lost and the version chain holds.
  EXPECT_EQ(Value(Full(), L"PropsVersion", L"PrevVersion"), first);
  EXPECT_EQ(Value(Full(), L"PRODA\\Scan", L"LastScan"), L"yesterday");
}

TEST_F(CollectTest, SetPropertyRefusesEmptyNamesAndSkipsEqualValues) {
  // The first three cases each leave one name empty, so each check of the guard is tested alone;
  // the last one passes and writes the value used below.
  const struct { const wchar_t* id; const wchar_t* section; const wchar_t* key; bool ok; } cases[] = {
      {L"", L"S", L"K", false}, {L"P", L"", L"K", false}, {L"P", L"S", L"", false},
      {L"P", L"S", L"K", true}};
  for (const auto& c : cases)
    EXPECT_EQ(props_SetProductProperty(ctx, c.id, c.section, c.key, L"v"), c.ok) << c.id << c.section << c.key;
  EXPECT_EQ(Value(Full(), L"P\\S", L"K"), L"v");

  fs::remove(root / "Props.ini");
  // A hand-made marker stands in for the one props_MarkSections would set, so the call below can
  // be checked outside a collection.
  Write(root / "Props.ini", "[P\\S]\n##Delete##=1\n");
  EXPECT_TRUE(props_SetProductProperty(ctx, L"P", L"S", L"K", L"V"));  // equal without case
  // The section is left without keys: the marker was removed before the comparison, and "V" equals
  // the stored "v", so no value followed. The call still returns true.
  EXPECT_EQ(Read(Inc()), (Ini{{L"P\\S", {}}}));
  EXPECT_EQ(Value(Full(), L"P\\S", L"K"), L"v");
}

// The seconds since 1970 of a UTC stamp "YYYYMMDDhhmmss".
int64_t SecondsOf(const std::wstring& stamp) {
  // Takes n digits from a fixed position: the year at 0, then two digits each for month, day,
  // hour, minute and second from 4 on.
  auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
  using namespace std::chrono;
  // The date is not checked here, so the stamps in the table must be real dates. "20240501120000"
  // gives 1714564800.
  const sys_days day = year(num(0, 4)) / month(unsigned(num(4, 2))) / unsigned(num(6, 2));
  return (day + hours(num(8, 2)) + minutes(num(10, 2)) + seconds(num(12, 2))).time_since_epoch().count();
}

TEST_F(CollectTest, VersionsNeverRepeat) {
  // Each row pairs the clock readings with the versions expected. In the second row the third
  // reading, 12:00:00, is behind the stored 12:00:01, so the version becomes 12:00:02. The third
  // row carries the added second into the next year.
  const struct { std::vector<std::wstring> clock; std::vector<std::wstring> versions; } cases[] = {
      {{L"20240501120000", L"20240501120007"}, {L"20240501120000", L"20240501120007"}},
      {{L"20240501120000", L"20240501120000", L"20240501120000"},
       {L"20240501120000", L"20240501120001", L"20240501120002"}},
      {{L"20241231235959", L"20241231235959"}, {L"20241231235959", L"20250101000000"}},
      {{L"20240501120000", L"20240430080000"}, {L"20240501120000", L"20240501120001"}},  // clock set back
  };
  for (const auto& c : cases) {
    // Both files have to go: a remaining incremental file would be copied to the full file and
    // hand the previous row's version to this one.
    fs::remove(root / "Props.ini");
    fs::remove(root / "FullProps.ini");
    TestClock clock(0);
    std::wstring prev;
    for (size_t tick = 0; tick < c.clock.size(); ++tick) {
      clock.now = SecondsOf(c.clock[tick]);
      ASSERT_EQ(props_Collect(ctx), KST_OK);
      EXPECT_EQ(Value(Inc(), L"PropsVersion", L"Version"), c.versions[tick]);
      EXPECT_EQ(Value(Full(), L"PropsVersion", L"Version"), c.versions[tick]);
      // The previous version is the one really given, not the clock reading, so the chain holds
      // even when the clock stands still.
      EXPECT_EQ(Value(Full(), L"PropsVersion", L"PrevVersion"), prev);
      prev = c.versions[tick];
    }
  }
}

TEST_F(CollectTest, AgentsOwnProductReportsItsLanguageFromTheSystem) {
  // 0x0410 formats as "0410", which is not in the list of props_AgentLanguageCode, so the fallback
  // "0409" is expected below.
  machine.nLang = 0x0410;  // Italian: not one of the agent's languages
  FakeProduct agent = Product(L"KSTAGENT1000");
  agent.view.szLanguageCode = L"040c";  // ignored for the agent's own product
  products = {agent, Product(L"PRODA")};
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  EXPECT_EQ(Value(Full(), L"KSTAGENT1000\\General", L"Language"), L"0409");
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"Language"), L"0407");
  // The system section still names the user's real language; the fallback applies only to the
  // agent's "Language" key.
  EXPECT_EQ(Value(Full(), L"SystemInfo", L"DefaultLangID"), L"Italian");
}

// Each file is replaced once per collection, at its end: while the plugins report, another
// process still sees the previous full file and no incremental file at all.
TEST_F(CollectTest, EachFileIsWrittenOnceAtTheEnd) {
  products = {Product(L"PRODA"), Product(L"PRODB")};
  // A copy of the fixture's walk, taken before the member is replaced; the new walk calls it
  // first, so the product writes have been made when the files are examined.
  const PropsPluginWalk walk = ctx.walkPlugins;
  bool bFullExisted = false;
  PFileIdentity fullBefore;
  int nChecks = 0;
  ctx.walkPlugins = [&](const std::function<void(const PropsPluginView&, int32_t)>& visit) {
    walk(visit);
    PFileIdentity now;
    // The old incremental file was deleted before the batches began, and the new one appears only
    // when its batch ends.
    EXPECT_EQ(pfile_Stat(text_WideToUtf8(Inc()), &now), KST_E_NOT_FOUND);
    KstStatus s = pfile_Stat(text_WideToUtf8(Full()), &now);
    EXPECT_EQ(s == KST_OK, bFullExisted);
    if (bFullExisted) {
      // An equal identity shows that the products' writes have not touched the file on disk yet.
      EXPECT_EQ(now, fullBefore);
    }
    ++nChecks;
  };
  // Round 0 starts without files, round 1 changes no product and round 2 changes one value; each
  // must cost the same two replacements.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // This is the "Version" value of PRODA's General section, the first key of its first section.
    if (round == 2) products[0].sections[0].second[0].second = L"2.0";  // a changed value
    bFullExisted = kst_succeeded(pfile_Stat(text_WideToUtf8(Full()), &fullBefore));
    const uint64_t replaces = qrvmcomn_ProfileReplaceCount();
    ASSERT_EQ(props_Collect(ctx), KST_OK);
    // One replacement for each file, even in round 1, because the version stamps are written every
    // time.
    EXPECT_EQ(qrvmcomn_ProfileReplaceCount(), replaces + 2);
    PFileIdentity after;
    ASSERT_EQ(pfile_Stat(text_WideToUtf8(Full()), &after), KST_OK);
    if (bFullExisted) {
      // A new inode number shows that the file was replaced by another one, not rewritten in
      // place.
      EXPECT_NE(after.nInode, fullBefore.nInode);
    }
  }
  // Without this count, the checks inside the walk would pass unnoticed if the walk were never
  // called.
  EXPECT_EQ(nChecks, 3);
  EXPECT_EQ(Value(Inc(), L"PRODA\\General", L"Version"), L"2.0");
  EXPECT_EQ(Value(Full(), L"PRODA\\General", L"Version"), L"2.0");
  EXPECT_EQ(Value(Inc(), L"PRODB\\General", L"Version"), L"<missing>");  // unchanged
}

}  // namespace
}  // namespace props_test
