// The policy tests' fixture: a temporary agent root with AgentDB/Policy and AgUnpack/Policy, a
// part list of its own and a context aimed at them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/policy/policy_context.h"
#include "service/policy/policy_store.h"

namespace policy_test {

namespace fs = std::filesystem;

class PolicyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kst-policy-" + std::to_string(std::random_device{}()));
    fs::create_directories(Store());
    fs::create_directories(Incoming());
    ASSERT_EQ(qvSLL2_Create(&list), KST_OK);
    PolicyContext c;
    const std::wstring r = root.wstring();
    c.pfnAgentDBDir = [r] { return r + L"/AgentDB"; };
    c.pfnUnpackDir = [r] { return r + L"/AgUnpack"; };
    c.pfnAgentIniPath = [r] { return r + L"/Agent.ini"; };
    c.pfnMergedPath = [r] { return r + L"/AgentDB/Policy/Policy.ini"; };
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    c.ppPartList = &list;
    c.pfnLog = [this](std::wstring_view l) { log += std::wstring(l) + L"\n"; };
    Customize(c);
    policy_SetContext(std::move(c));
  }
  void TearDown() override {
    policy_EmptyStore();
    policy_SetContext(PolicyContext());
    qvSLL2_Release(list);
    qrvmcomn_ProfileCacheClear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Lets a derived fixture add its own hooks.
  virtual void Customize(PolicyContext&) {}

  fs::path Store() const { return root / "AgentDB" / "Policy"; }
  fs::path Incoming() const { return root / "AgUnpack" / "Policy"; }
  fs::path Merged() const { return Store() / "Policy.ini"; }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A part file's text: its identity, then the given sections.
  static std::string Part(const std::string& id, int version, const std::string& body) {
    return "[Policy]\nPolicyID=" + id + "\nVersion=" + std::to_string(version) + "\n" + body;
  }
  static std::wstring Value(const fs::path& file, const wchar_t* section, const wchar_t* key) {
    wchar_t buf[1024];
    if (qrvmcomn_GetProfileStringW(section, key, L"", buf, 1024, file.wstring().c_str()) < 0) return L"<missing>";
    return buf;
  }
  // Clears the unpack folder, as a new package would find it.
  void NewPackage() {
    fs::remove_all(Incoming());
    fs::create_directories(Incoming());
  }

  fs::path root;
  qvSLL2 list = nullptr;
  std::wstring log;
};

}  // namespace policy_test
