// The policy store: packages stored, replaced, merged and removed; the merged file.
#include "service/policy/policy_store.h"

#include "service/policy/policy_test_util.h"

namespace policy_test {
namespace {

class PolicyStoreTest : public PolicyFixture {
 protected:
  // Stores a package of parts (file name in the package, text) and an optional "PPath.ini".
  KstStatus Receive(const std::vector<std::pair<std::string, std::string>>& parts, const char* ppath) {
    NewPackage();
    for (const auto& [name, text] : parts) Write(Incoming() / name, text);
    if (ppath) Write(Incoming() / "PPath.ini", ppath);
    return policy_ReceivePackage();
  }
  std::wstring IdOf(const std::string& file) { return Value(Store() / file, L"Policy", L"PolicyID"); }
};

TEST_F(PolicyStoreTest, NewPartsTakeTheLowestFreeNamesAndUnlistedPartsGo) {
  Write(Store() / "plcy0000.ini", "[Other]\nx=1\n");  // a name in use by a file of no part
  ASSERT_EQ(Receive({{"plcy0005.ini", Part("A", 1, "[P1]\nk=a\n")}, {"plcy0009.ini", Part("B", 1, "[P1]\nk=b\n")}},
                    "[Policy]\nPath=A:1;B:1\nPolicyVersion=1\n"),
            KST_OK);
  // Stored in the order found, under the lowest free numbers, even though the flags ask to merge.
  EXPECT_EQ(IdOf("plcy0001.ini"), L"A");
  EXPECT_EQ(IdOf("plcy0002.ini"), L"B");
  EXPECT_EQ(Value(Store() / "PPath.ini", L"Policy", L"Path"), L"A:1;B:1");
  ASSERT_EQ(policy_ListParts().size(), 2u);

  // B is no longer listed: its file and record go; A (unchanged) stays.
  ASSERT_EQ(Receive({}, "[Policy]\nPath=A:1\nPolicyVersion=2\n"), KST_OK);
  EXPECT_TRUE(fs::exists(Store() / "plcy0001.ini"));
  EXPECT_FALSE(fs::exists(Store() / "plcy0002.ini"));
  ASSERT_EQ(policy_ListParts().size(), 1u);
  EXPECT_EQ(policy_ListParts()[0].szPolicyID, L"A");
  // A listed ID only removes by its whole ID: "A" is not kept by "AB".
  ASSERT_EQ(Receive({}, "[Policy]\nPath=AB:1\nPolicyVersion=3\n"), KST_OK);
  EXPECT_TRUE(policy_ListParts().empty());
}

TEST_F(PolicyStoreTest, FlagZeroReplacesAndOtherFlagsMerge) {
  ASSERT_EQ(Receive({{"plcy0000.ini", Part("A", 1, "[P1]\nold=1\nk=1\n")},
                     {"plcy0001.ini", Part("B", 1, "[P2]\nold=1\nk=1\n")}},
                    "[Policy]\nPath=A:0;B:1\nPolicyVersion=1\n"),
            KST_OK);
  ASSERT_EQ(Receive({{"plcy0000.ini", Part("A", 2, "[P1]\nk=2\n")}, {"plcy0001.ini", Part("B", 2, "[P2]\nk=2\n")}},
                    "[Policy]\nPath=A:0;B:1\nPolicyVersion=2\n"),
            KST_OK);
  const fs::path a = Store() / "plcy0000.ini", b = Store() / "plcy0001.ini";
  EXPECT_EQ(Value(a, L"P1", L"old"), L"<missing>");  // replaced whole
  EXPECT_EQ(Value(a, L"P1", L"k"), L"2");
  EXPECT_EQ(Value(a, L"Policy", L"Version"), L"2");
  EXPECT_EQ(Value(b, L"P2", L"old"), L"1");  // merged: its own keys stay
  EXPECT_EQ(Value(b, L"P2", L"k"), L"2");
  EXPECT_EQ(Value(b, L"Policy", L"Version"), L"1");  // a merge leaves the part's own section
}

TEST_F(PolicyStoreTest, PackagesWithoutPartListOrUsableParts) {
  ASSERT_EQ(Receive({{"plcy0000.ini", Part("A", 1, "[P]\nk=1\n")}}, "[Policy]\nPath=A:0\nPolicyVersion=1\n"),
            KST_OK);
  // Without "PPath.ini" only new parts are stored; A is not updated, the part list stays.
  ASSERT_EQ(Receive({{"plcy0000.ini", Part("A", 2, "[P]\nk=2\n")}, {"plcy0001.ini", Part("C", 1, "[P]\nk=c\n")}},
                    nullptr),
            KST_OK);
  EXPECT_EQ(Value(Store() / "plcy0000.ini", L"P", L"k"), L"1");
  EXPECT_EQ(IdOf("plcy0001.ini"), L"C");
  EXPECT_EQ(Value(Store() / "PPath.ini", L"Policy", L"Path"), L"A:0");

  // Nothing usable, nothing stored: failure. Unusable IDs are refused and logged.
  const struct { const char* name; std::string text; } refused[] = {
      {"no id", "[Policy]\nVersion=1\n[P]\nk=1\n"},
      {"no version", "[Policy]\nPolicyID=D\n"},
      {"separator", Part("D:1;E", 1, "")},
      {"path", Part("../x", 1, "")},
      {"too long", Part(std::string(64, 'x'), 1, "")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive({{"plcy0000.ini", c.text}}, nullptr), KST_E_FAIL);
  }
  EXPECT_EQ(policy_ListParts().size(), 2u);
  EXPECT_NE(log.find(L"unusable PolicyID"), std::wstring::npos) << log;
  EXPECT_EQ(Receive({}, nullptr), KST_E_FAIL);  // an empty package changes nothing
}

TEST_F(PolicyStoreTest, IdsCompareExactlyWhenStoredAndWithoutCaseWhenMerged) {
  ASSERT_EQ(Receive({{"plcy0000.ini", Part("Alpha", 1, "[P]\nk=upper\n")},
                     {"plcy0001.ini", Part("alpha", 1, "[P]\nk=lower\nextra=1\n")}},
                    "[Policy]\nPath=Alpha:0;alpha:0\nPolicyVersion=1\n"),
            KST_OK);
  ASSERT_EQ(policy_ListParts().size(), 2u);  // two parts: case counts when stored
  Write(Store() / "PPath.ini", "[Policy]\nPath=ALPHA:0\nPolicyVersion=1\n");
  ASSERT_EQ(policy_BuildMerged(), KST_OK);
  // One entry names both parts without case: both are merged, in list order.
  EXPECT_EQ(Value(Merged(), L"P", L"k"), L"lower");
  EXPECT_EQ(Value(Merged(), L"P", L"extra"), L"1");
}

TEST_F(PolicyStoreTest, WidePartFilesAreConvertedFirst) {
  NewPackage();
  const std::wstring text = L"[Policy]\r\nPolicyID=W\r\nVersion=3\r\n[Prod1]\r\nName=Gr\u00fc\u00dfe\r\n";
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  Write(Incoming() / "plcy0000.ini", bytes);
  Write(Incoming() / "PPath.ini", "[Policy]\nPath=W:0\nPolicyVersion=3\n");
  ASSERT_EQ(policy_ReceivePackage(), KST_OK);
  ASSERT_EQ(policy_BuildMerged(), KST_OK);
  EXPECT_EQ(Value(Merged(), L"Prod1", L"Name"), L"Gr\u00fc\u00dfe");
  EXPECT_EQ(Value(Merged(), L"SoftwareID", L"ID1"), L"Prod1");
}

TEST_F(PolicyStoreTest, MergedFileLaysPartsOverTheFirstAndListsProducts) {
  Write(Store() / "plcy0000.ini",
        Part("A", 1, "[Version]\nv=1\n[ProdA]\nk=a\nEnforcePolicy=1\n[ProdA\\Settings]\nm=<SYSTEM_DIR>/x\n"
                         "q=\"  padded \"\nquotes='\"x\"'\n"));
  Write(Store() / "plcy0001.ini", Part("B", 1, "[ProdB]\nk=b\n[ProdA]\nk=b\n"));
  Write(Store() / "plcy0002.ini", Part("C", 1, "[ProdC]\nk=c\n"));  // stored, not listed
  ASSERT_EQ(policy_LoadStore(), KST_OK);
  ASSERT_EQ(policy_ListParts().size(), 3u);

  const struct { const char* path; const wchar_t* prodA; const wchar_t* policyId; } cases[] = {
      {"B:0,A:1", L"a", L"B"},       // "," separates too; the first part's "Policy" is kept
      {"A:0;B:1", L"b", L"A"},       // B laid over A
      {"A:0;B:1;A:1", L"a", L"A"},   // listed twice: merged twice, the later entry wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Write(Store() / "PPath.ini", std::string("[Policy]\nPath=") + c.path + "\nPolicyVersion=1\n");
    ASSERT_EQ(policy_BuildMerged(), KST_OK);
    EXPECT_EQ(Value(Merged(), L"ProdA", L"k"), c.prodA);
    EXPECT_EQ(Value(Merged(), L"Policy", L"PolicyID"), c.policyId);
    EXPECT_EQ(Value(Merged(), L"ProdC", L"k"), L"<missing>");
    EXPECT_EQ(Value(Merged(), L"ProdA\\Settings", L"m"), L"/usr/bin/x");  // machine variables expanded
    EXPECT_EQ(Value(Merged(), L"ProdA\\Settings", L"q"), L"  padded ");  // values read back as they stood
    EXPECT_EQ(Value(Merged(), L"ProdA\\Settings", L"quotes"), L"\"x\"");
  }
  // The last build's list: sections with a backslash, "Version" and "Policy" are not products;
  // numbering starts at 1.
  std::vector<std::pair<std::wstring, std::wstring>> ids;
  ASSERT_GE(qrvmcomn_ReadProfileSection(L"SoftwareID", Merged().wstring().c_str(), &ids), 0);
  const std::vector<std::pair<std::wstring, std::wstring>> want = {{L"ID1", L"ProdA"}, {L"ID2", L"ProdB"}};
  EXPECT_EQ(ids, want);
  // No temporary is left beside the merged file.
  for (const auto& e : fs::directory_iterator(Store())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(PolicyStoreTest, WithoutPartListTheMergedFileIsRemoved) {
  Write(Merged(), "[Old]\nk=1\n");
  EXPECT_LT(policy_BuildMerged(), 0);
  EXPECT_FALSE(fs::exists(Merged()));
  // An empty list builds an empty policy.
  Write(Store() / "PPath.ini", "[Policy]\nPath=\nPolicyVersion=1\n");
  ASSERT_EQ(policy_BuildMerged(), KST_OK);
  EXPECT_TRUE(fs::exists(Merged()));
  EXPECT_EQ(Value(Merged(), L"SoftwareID", L"ID1"), L"<missing>");
}

TEST_F(PolicyStoreTest, NewPartFileNameGivesTheFirstFreeNameAndFailsWhenAllAreTaken) {
  std::wstring name;
  ASSERT_EQ(policy_NewPartFileName(&name), KST_OK);
  EXPECT_EQ(fs::path(name).filename(), "plcy0000.ini");
  for (int n = 0; n < 2000; ++n) {
    char f[32];
    std::snprintf(f, sizeof f, "plcy%04x.ini", n);
    if (n != 0x7cf) Write(Store() / f, "");
  }
  ASSERT_EQ(policy_NewPartFileName(&name), KST_OK);
  EXPECT_EQ(fs::path(name).filename(), "plcy07cf.ini");
  Write(Store() / "plcy07cf.ini", "");
  EXPECT_EQ(policy_NewPartFileName(&name), KST_E_FAIL);
}

TEST_F(PolicyStoreTest, MergeProfileCopiesOrLaysOverAndSkipsThePolicySection) {
  const fs::path target = root / "t.ini", source = root / "s.ini";
  Write(source, "[Policy]\nPolicyID=S\n[A]\nk=new\nn=1\n");
  ASSERT_EQ(policy_MergeProfile(target.wstring(), source.wstring()), KST_OK);  // a copy
  EXPECT_EQ(Value(target, L"Policy", L"PolicyID"), L"S");
  Write(target, "[Policy]\nPolicyID=T\n[A]\nk=old\nkeep=1\n");
  qrvmcomn_ProfileCacheClear();
  ASSERT_EQ(policy_MergeProfile(target.wstring(), source.wstring()), KST_OK);
  EXPECT_EQ(Value(target, L"Policy", L"PolicyID"), L"T");
  EXPECT_EQ(Value(target, L"A", L"k"), L"new");
  EXPECT_EQ(Value(target, L"A", L"keep"), L"1");
  EXPECT_EQ(Value(target, L"A", L"n"), L"1");
}

}  // namespace
}  // namespace policy_test
