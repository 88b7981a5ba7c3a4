// The server's answers to deployment requests over the wire: the package an agent asks for,
// laid out as the agent unpacks it, with the request's transaction; no answer (and no file
// read) for an unknown or unsafe request; the removal notice answered only once asked for.
#include <gtest/gtest.h>

#include "server/exchange_test_util.h"

namespace {

class DeployExchangeTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    StartServer();
    MakePipe();
    Register();
  }
  // One exchange sending `type` with `items` (a transaction GUID first); what came back.
  std::vector<Received> Ask(const std::string& type, const std::vector<std::pair<std::string, std::string>>& items) {
    agent_.fill = [&](SpkgPackage* p) {
      bool ok = kst_succeeded(qvSPKG_SetInfoA(p, "PackageType", type.c_str(), static_cast<uint32_t>(type.size() + 1))) &&
                kst_succeeded(qvSPKG_SetInfoA(p, "TransactionGUID", "{T-1}", 6));
      for (const auto& [n, v] : items)
        ok = ok && kst_succeeded(qvSPKG_SetInfoA(p, n.c_str(), v.c_str(), static_cast<uint32_t>(v.size() + 1)));
      return ok;
    };
    const size_t before = agent_.received.size();
    EXPECT_EQ(Exchange(), KST_SP_SUCCESS);
    agent_.fill = nullptr;
    return std::vector<Received>(agent_.received.begin() + before, agent_.received.end());
  }
  static std::string File(const Received& r, const std::string& name) {
    for (const auto& [n, c] : r.files)
      if (n == name) return c;
    return "<none>";
  }
};

TEST_F(DeployExchangeTest, PackageRequestGetsTheStoredPackageWithItsTransaction) {
  // init stored the sample product from the build tree.
  std::vector<Received> got = Ask("PackageRequest", {{"Package", "KstSmplW2100\\2.1.0\\0409"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sType, "PackageResponse");
  EXPECT_EQ(got[0].Info("TransactionGUID"), "{T-1}");
  EXPECT_EQ(got[0].Info("SoftwareID"), "KstSmplW2100");
  std::vector<std::string> names;
  for (const auto& f : got[0].files) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Install.pkg", "InstallFiles/install.sh", "InstallFiles/kstsmplw.so",
                                             "InstallFiles/uninstall.sh"}));
  EXPECT_NE(File(got[0], "Install.pkg").find("Type=Generic"), std::string::npos);

  // Nothing for a package the store lacks or a path that would leave it.
  fs::create_directories(server_ + "/secret");
  std::ofstream(server_ + "/secret/Install.pkg") << "[Install]\r\nType=Generic\r\nCommand=x\r\n";
  for (const char* path : {"KstSmplW2100\\9.9.9\\0409", "..\\secret", "KstSmplW2100\\..\\..\\secret", "/etc", ""})
    EXPECT_TRUE(Ask("PackageRequest", {{"Package", path}}).empty()) << path;
}

TEST_F(DeployExchangeTest, LegacyAndPluginRequestsGetTheOneFileTheyName) {
  const std::string src = (dir_ / "lib").string();
  fs::create_directories(src);
  std::ofstream(src + "/detect.so") << "detector";
  std::ofstream(src + "/prod.so") << "plugin v2";
  ASSERT_EQ(Verb({"package", "add", server_, "Legacy1000", src, "--path", "Legacy1000\\legacy"}), 0u);

  std::vector<Received> got = Ask("LegacyPreinstallRequest",
                                  {{"SoftwareID", "Legacy1000"}, {"LegacyPreinstall", "detect.so"}, {"Package", "Legacy1000\\legacy"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sType, "LegacyPreinstallResponse");
  EXPECT_EQ(got[0].Info("TransactionGUID"), "{T-1}");
  EXPECT_EQ(got[0].Info("SoftwareID"), "Legacy1000");
  EXPECT_EQ(got[0].Info("LegacyPreinstall"), "detect.so");
  ASSERT_EQ(got[0].files.size(), 1u);
  EXPECT_EQ(File(got[0], "detect.so"), "detector");

  // A policy's PluginInstallPath ends in a backslash.
  got = Ask("PluginDownloadRequest", {{"SoftwareID", "Legacy1000"}, {"PluginName", "prod.so"}, {"Package", "Legacy1000\\legacy\\"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sType, "PluginDownloadResponse");
  EXPECT_EQ(got[0].Info("PluginName"), "prod.so");
  ASSERT_EQ(got[0].files.size(), 1u);
  EXPECT_EQ(File(got[0], "prod.so"), "plugin v2");

  // A name that is not a plain file of the package, or an unsafe Software ID: no answer.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"Legacy1000", "../../server.ini"}, {"Legacy1000", "missing.so"}, {"../x", "prod.so"}, {"Legacy1000", ""}})
    EXPECT_TRUE(Ask("PluginDownloadRequest", {{"SoftwareID", id}, {"PluginName", name}, {"Package", "Legacy1000\\legacy"}}).empty())
        << id << " " << name;
}

TEST_F(DeployExchangeTest, RemovalNoticeIsAnsweredOnlyAfterUninstallAgent) {
  EXPECT_TRUE(Ask("AgentUninstall", {}).empty());
  ASSERT_EQ(Verb({"uninstall-agent", server_, guid_}), 0u);
  std::vector<Received> got = Ask("AgentUninstall", {});
  // The publication goes out as well: the agent's own policy part with the removal.
  const Received* answer = nullptr;
  const Received* props = nullptr;
  for (const auto& r : got) {
    if (r.sType == "AgentUninstResponse") answer = &r;
    if (r.sType == "PropsResponse") props = &r;
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Info("TransactionGUID"), "{T-1}");
  ASSERT_NE(props, nullptr);
  EXPECT_NE(File(*props, "Policy/plcy0001.ini").find("ForceUninstall=1"), std::string::npos);
  EXPECT_NE(Verb({"uninstall-agent", server_, "{00000000-0000-0000-0000-000000000000}"}), 0u);  // not registered
}

}  // namespace
