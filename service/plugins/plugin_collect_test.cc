// A new library from the server replaces a product's library.
#include "service/plugins/plugin_collect.h"

#include "service/plugins/plugin_test_env.h"

using namespace plugin_test;

namespace {

// Reads a product's library path from both places that hold it, the registry and the record in
// memory, since a replacement has to change the two together.
class PluginDownloadTest : public PluginTestEnv {
 protected:
  std::wstring PathInRegistry(const std::wstring& id) {
    RegKey key;
    std::wstring path;
    EXPECT_EQ(reg_OpenKey(REG_HKLM, std::wstring(PLUGIN_ROOT_KEY) + L"\\" + id, &key), KST_OK);
    EXPECT_EQ(reg_GetString(&key, L"Plugin Path", &path), KST_OK);
    return path;
  }
  std::wstring PathInRecord(const std::wstring& id) {
    std::wstring path;
    // Without a matching record the path stays empty, so a comparison with a real path fails.
    plugin_WithRecord(id, [&](PluginRecord* r) { path = r->szPluginPath; });
    return path;
  }
};

TEST_F(PluginDownloadTest, TheNewLibraryIsCopiedIntoTheInstalledFolderAndRegistered) {
  // The old library sits in the lib folder, which becomes the product's installed folder and so
  // the target of the new file.
  const std::string old = CopyLibrary(SampleA(), "kstsmpla.so");
  Register(L"KSTSMPLA1300", old, {{L"Product Name", L"Sample A"}});
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  const fs::path unpacked = dir / "AgentDB" / "Data" / "KSTSMPLA1300" / "kstsmpla2.so";
  fs::create_directories(unpacked.parent_path());
  fs::copy_file(SampleW(), unpacked);

  // Unsafe names and a copy that fails leave everything as it was.
  EXPECT_EQ(plugin_OnPluginDownloaded(L"KSTSMPLA1300", L"../kstsmpla2.so", W(unpacked)), KST_E_FAIL);
  // The name is fine here but the source does not exist, so this failure comes from the copy and
  // is logged.
  EXPECT_EQ(plugin_OnPluginDownloaded(L"KSTSMPLA1300", L"kstsmpla2.so", W(dir / "nothing.so")), KST_E_FAIL);
  EXPECT_EQ(PathInRegistry(L"KSTSMPLA1300"), text_Utf8ToWide(old));
  EXPECT_EQ(PathInRecord(L"KSTSMPLA1300"), text_Utf8ToWide(old));
  EXPECT_TRUE(LogHas(L"could not be copied"));
  // A product without a record: nothing more happens.
  EXPECT_EQ(plugin_OnPluginDownloaded(L"KSTNONE01000", L"kstsmpla2.so", W(unpacked)), KST_OK);
  EXPECT_FALSE(fs::exists(dir / "lib" / "kstsmpla2.so"));

  // The failed copy above had already sent notice 0x7F, which is sent before copying; without
  // clearing, it would show up in the final comparison.
  info.clear();
  // The lower-case ID must still find the record.
  EXPECT_EQ(plugin_OnPluginDownloaded(L"kstsmpla1300", L"kstsmpla2.so", W(unpacked)), KST_OK);
  const std::wstring now = W(dir / "lib" / "kstsmpla2.so");
  EXPECT_TRUE(fs::exists(dir / "lib" / "kstsmpla2.so"));
  EXPECT_EQ(PathInRegistry(L"KSTSMPLA1300"), now);
  EXPECT_EQ(PathInRecord(L"KSTSMPLA1300"), now);
  // Order matters: 0x7F comes before the copy, 0x80 after the registry write.
  EXPECT_EQ(info, (std::vector<std::pair<uint32_t, std::wstring>>{{0x7F, L"Sample A"}, {0x80, L"Sample A"}}));
}

}  // namespace
