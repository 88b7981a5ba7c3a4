// Report packages: which report a server's version earns, the package each call builds, and
// the wide text of the file inside it.
#include "libs/uaconv/uaconv.h"
#include "service/props/props_test_util.h"

namespace props_test {
namespace {

// Runs the queue functions against the fixture's temporary agent directory and checks the packages
// its recorder keeps in queued. Tests that need property files make them with props_Collect first,
// while the failure and version tests start without any. The table tests clear queued before each
// case, so the single package found belongs to that case.
class ReportTest : public PropsFixture {};

TEST_F(ReportTest, ServerVersionChoosesIncrementalOrFull) {
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  // Three collections are needed: after the third, the full file holds the second version as
  // PrevVersion and the third as Version, so the first matches neither.
  const std::wstring older = Value(Full(), L"PropsVersion", L"Version");
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  const std::wstring prev = Value(Full(), L"PropsVersion", L"Version");
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  const std::wstring current = Value(Full(), L"PropsVersion", L"Version");
  // If both collections had the same version, the older case would match PrevVersion and earn
  // IncProps.
  ASSERT_NE(older, prev);

  std::atomic<bool> broughtForward{false};
  ctx.pbCommBroughtForward = &broughtForward;
  const struct { std::wstring server; bool forward; const wchar_t* type; } cases[] = {
      {prev, false, L"IncProps"},     {current, false, L"IncProps"},
      {older, false, L"FullProps"},   {L"", false, L"FullProps"},
      {L"1999", false, L"FullProps"}, {prev, true, L"FullProps"}};
  for (const auto& c : cases) {
    queued.clear();
    broughtForward = c.forward;
    props_AnswerRequest(ctx, c.server);
    ASSERT_EQ(queued.size(), 1u) << c.server;
    EXPECT_EQ(queued[0].szType, c.type) << c.server << " forward " << c.forward;
  }
}

TEST_F(ReportTest, ReportPackagesCarryTheChosenFileAsWideText) {
  machine.text[L"user"] = L"J\u00fcrgen \u65e5\u672c";  // beyond ASCII on disk and on the wire
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  ASSERT_EQ(props_Collect(ctx), KST_OK);
  const struct { bool update, full; const wchar_t* type; const char* file; } cases[] = {
      {false, false, L"IncProps", "Props.ini"},
      {false, true, L"FullProps", "FullProps.ini"},
      {true, false, L"UpdateProps", "Props.ini"}};
  for (const auto& c : cases) {
    queued.clear();
    ASSERT_EQ(props_QueueReport(ctx, c.update, c.full), KST_OK) << c.file;
    ASSERT_EQ(queued.size(), 1u);
    const PropsPackage& p = queued[0];
    EXPECT_EQ(p.szType, c.type);
    // The name in the package stays Props.ini even when the content comes from FullProps.ini.
    EXPECT_EQ(p.szFileName, L"Props.ini");
    EXPECT_TRUE(p.infoItems.empty());
    std::ifstream in(root / c.file, std::ios::binary);
    const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(p.fileBuffer.size(), 4u);
    EXPECT_TRUE(uaconv_HasUtf16Bom(p.fileBuffer));
    EXPECT_EQ(p.fileBuffer.substr(p.fileBuffer.size() - 2), std::string(2, '\0'));
    EXPECT_LE(p.fileBuffer.size(), disk.size() * 2 + 4);
    // The closing null is cut off first, or it would be decoded as one more character and the
    // comparison would fail.
    std::wstring wide = uaconv_Utf16ToWide(p.fileBuffer.substr(0, p.fileBuffer.size() - 2));
    EXPECT_EQ(wide, text_Utf8ToWide(disk));
  }
}

TEST_F(ReportTest, MissingOrEmptyFileQueuesNothing) {
  EXPECT_EQ(props_QueueReport(ctx, false, true), KST_E_FAIL);
  // The call above fails because no full file exists; this one gives the incremental file no
  // bytes, the other way to KST_E_FAIL.
  Write(root / "Props.ini", "");
  EXPECT_EQ(props_QueueReport(ctx, false, false), KST_E_FAIL);
  EXPECT_TRUE(queued.empty());
}

TEST_F(ReportTest, VersionPackageCollectsFirstWhenThereIsNone) {
  // Nothing was collected before, so the first version read fails and the call has to collect by
  // itself.
  ASSERT_EQ(props_QueueVersion(ctx), KST_OK);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].szType, L"PropsVersion");
  const std::wstring version = Value(Inc(), L"PropsVersion", L"Version");
  EXPECT_EQ(version.size(), 14u);
  EXPECT_EQ(queued[0].infoItems,
            (std::vector<std::pair<std::wstring, std::wstring>>{{L"PropsVersion", version}}));
  EXPECT_TRUE(queued[0].fileBuffer.empty());
}

}  // namespace
}  // namespace props_test
