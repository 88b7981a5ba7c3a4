// Section "SystemInfo": texts made from codes, disk figures, fall-backs of the getters, and the
// early end of the section after a failed write.
#include "service/props/props_sysinfo.h"

#include "service/props/props_test_util.h"

namespace props_test {
namespace {

// Checks the text conversions with plain tables and the section itself by collecting from a fake
// machine into real files. The section tests change the machine's fields, call Collect and read
// keys back, mostly from the full file. Where a test asks what a second collection writes, it
// removes the incremental file in between and leaves the full file as the record to compare with.
TEST(PropsTextTest, DiskSizesAreWholeMegabytes) {
  const struct { uint64_t bytes; const wchar_t* text; } cases[] = {
      {10737418240ull, L"10240.00"}, {1073741823ull, L"1023.00"}, {1048576ull, L"1.00"},
      {1048575ull, L"0.00"}, {0, L"0.00"}, {1099511627776ull * 5, L"5242880.00"}};
  for (const auto& c : cases) EXPECT_EQ(props_FormatMegabytes(c.bytes), c.text) << c.bytes;
}

TEST(PropsTextTest, LanguageTable) {
  // The whole identifier has to match: 0x0c0c is also a French one, but without a row it stays a
  // code.
  const struct { uint16_t id; const wchar_t* text; } cases[] = {
      {0x0409, L"English"}, {0x0407, L"German"}, {0x040A, L"Spanish"}, {0x040C, L"French"},
      {0x0410, L"Italian"}, {0x0411, L"Japanese"}, {0x0413, L"0413"}, {0x0c0c, L"0c0c"}};
  for (const auto& c : cases) EXPECT_EQ(props_LanguageText(c.id), c.text) << c.id;
}

TEST(PropsTextTest, AgentLanguageCodeKeepsOnlyItsFiveLanguages) {
  // Unlike props_LanguageText, which names 0x0410 Italian, this function is expected to turn it
  // into 0409, as it does with 0x0413 and 0.
  const struct { uint16_t id; const wchar_t* code; } cases[] = {
      {0x0409, L"0409"}, {0x0407, L"0407"}, {0x040C, L"040c"}, {0x0411, L"0411"},
      {0x040A, L"040a"}, {0x0410, L"0409"}, {0x0413, L"0409"}, {0, L"0409"}};
  for (const auto& c : cases) EXPECT_EQ(props_AgentLanguageCode(c.id), c.code) << c.id;
}

TEST(PropsTextTest, PlatformCodesCompareExactly) {
  // Case matters here: wnts is not WNTS and comes back unchanged, as does a text with no row.
  const struct { const wchar_t* code; const wchar_t* text; } cases[] = {
      {L"WNTS", L"Server"}, {L"WNTW", L"Workstation"}, {L"WIN95", L"Windows 95"},
      {L"WIN98", L"Windows 98"}, {L"WINME", L"Windows Millennium"}, {L"W2KW", L"Professional"},
      {L"W2KS", L"Server"}, {L"W2KAS", L"Advanced Server"}, {L"W2KDC", L"Data Center"},
      {L"wnts", L"wnts"}, {L"Linux 6.1.0-18-amd64", L"Linux 6.1.0-18-amd64"}};
  for (const auto& c : cases) EXPECT_EQ(props_PlatformText(c.code), c.text) << c.code;
}

class SysInfoTest : public PropsFixture {
 protected:
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on to its own
  // checks.
  void Collect() {
    ASSERT_EQ(props_CollectSystemInfo(Full(), Inc(), ctx.szPlatform, machine.Source()), KST_OK);
  }
  // Reads the full file because the incremental one may lack keys whose values did not change.
  std::wstring Sys(const wchar_t* key) { return Value(Full(), L"SystemInfo", key); }
};

TEST_F(SysInfoTest, FixedDrivesAreCountedAndSummed) {
  // D is an optical drive: the source never lists it.
  machine.drives = {{L'C', 10737418240ull, 1073741823ull}, {L'E', 3221225472ull, 2147483648ull}};
  Collect();
  EXPECT_EQ(Sys(L"DriveCTotalSpace"), L"10240.00");
  EXPECT_EQ(Sys(L"DriveCFreeSpace"), L"1023.00");
  EXPECT_EQ(Sys(L"DriveETotalSpace"), L"3072.00");
  EXPECT_EQ(Sys(L"DriveDTotalSpace"), L"<missing>");
  EXPECT_EQ(Sys(L"NumOfHardDrives"), L"2");
  // 10240 of drive C and 3072 of drive E.
  EXPECT_EQ(Sys(L"TotalDiskSpace"), L"13312.00");
  // The sum is taken in bytes, then cut to megabytes: 1023.99.. + 2048 gives 3071.
  EXPECT_EQ(Sys(L"FreeDiskSpace"), L"3071.00");
}

TEST_F(SysInfoTest, FactsAndFallBacks) {
  // Without this entry the domain getter fails, and that failure is what brings in the workgroup
  // name.
  machine.text.erase(L"domain");
  machine.text[L"workgroup"] = L"OFFICE";
  machine.text.erase(L"cpuid");
  machine.text[L"platform"] = L"W2KAS";
  machine.nLang = 0x0410;
  Collect();
  EXPECT_EQ(Sys(L"PlatformID"), L"Linux:6:1:0");
  EXPECT_EQ(Sys(L"DomainName"), L"OFFICE");
  EXPECT_EQ(Sys(L"CPUSerialNumber"), L"N/A");
  // The fake machine has no ipx entry by default, so this getter fails without any setup.
  EXPECT_EQ(Sys(L"IPXAddress"), L"N/A");
  EXPECT_EQ(Sys(L"OSPlatform"), L"Advanced Server");
  EXPECT_EQ(Sys(L"DefaultLangID"), L"Italian");
  EXPECT_EQ(Sys(L"OSBuildNum"), L"42");
  EXPECT_EQ(Sys(L"OSCsdVersion"), L"N/A");
  EXPECT_EQ(Sys(L"NumOfCPU"), L"4");
}

TEST_F(SysInfoTest, IpAddressFromThePipeFirst) {
  // The empty address makes the pipe getter fail. The second collection must then replace the
  // pipe's address, stored by the first, with the machine's own.
  const struct { std::string pipe; const wchar_t* expected; } cases[] = {
      {"10.1.2.3", L"10.1.2.3"}, {"", L"192.0.2.7"}};
  for (const auto& c : cases) {
    machine.pipeAddress = c.pipe;
    Collect();
    EXPECT_EQ(Sys(L"IPAddress"), c.expected) << c.pipe;
  }
}

TEST_F(SysInfoTest, SecondCollectionWritesOnlyTheMovingKeys) {
  Collect();
  // With the full file still there, unchanged keys compare equal and are skipped. The three left
  // are those written without a comparison, in the order of the walk.
  fs::remove(root / "Props.ini");
  Collect();
  std::vector<std::wstring> keys;
  for (const auto& [section, kv] : Read(Inc()))
    for (const auto& k : kv) keys.push_back(section + L"/" + k.first);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"SystemInfo/FreeMemory", L"SystemInfo/LastUpdate",
                                             L"SystemInfo/FreeDiskSpace"}));
}

TEST_F(SysInfoTest, FailedWriteEndsTheSection) {
  machine.text[L"cpu"] = L"line one\nline two";  // no profile file can hold a line break
  Collect();
  // The domain name comes before the processor in the walk and is already stored when the write
  // fails.
  EXPECT_EQ(Sys(L"DomainName"), L"example.org");
  EXPECT_EQ(Sys(L"CPUType"), L"<missing>");
  EXPECT_EQ(Sys(L"NumOfCPU"), L"<missing>");
  // This key is written at every collection, yet the stop holds for it too.
  EXPECT_EQ(Sys(L"FreeDiskSpace"), L"<missing>");
}

TEST_F(SysInfoTest, ReportedAgainClearsTheMarker) {
  ASSERT_TRUE(kst_succeeded(qrvmcomn_WriteProfileStringW(L"SystemInfo", PROPS_DELETE_KEY, L"1", Inc().c_str())));
  Collect();
  EXPECT_EQ(Value(Inc(), L"SystemInfo", PROPS_DELETE_KEY), L"<missing>");
}

TEST_F(SysInfoTest, LongValuesAreCutToTheGettersRoom) {
  machine.text[L"zone"] = std::wstring(400, L'z');
  Collect();
  // 260 characters of room less the closing null.
  EXPECT_EQ(Sys(L"TimeZone"), std::wstring(259, L'z'));
  fs::remove(root / "Props.ini");
  Collect();  // the cut value compares equal to the stored one
  EXPECT_EQ(Value(Inc(), L"SystemInfo", L"TimeZone"), L"<missing>");
}

}  // namespace
}  // namespace props_test
