// Test fixture of the property tests: a fresh agent directory with its database folders, a
// context over it with fixed machine facts, and a recorder of queued packages.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "service/props/props.h"

namespace props_test {

namespace fs = std::filesystem;

// A machine whose facts the test sets; every getter reads the fields below.
struct FakeMachine {
  // A getter looks its name up here and fails when there is no entry, so erasing a key simulates a
  // missing fact. The workgroup and ipx names have no entry at first.
  std::map<std::wstring, std::wstring> text = {
      {L"computer", L"HOST1"}, {L"user", L"alice"}, {L"domain", L"example.org"},
      {L"cpu", L"Test CPU"}, {L"speed", L"2400 MHz"}, {L"cpuid", L"GenuineIntel Family 6"},
      {L"ostype", L"Debian GNU/Linux 12"}, {L"platform", L"WNTW"}, {L"oem", L"x86_64"},
      {L"total", L"16000 MB"}, {L"free", L"8000 MB"}, {L"ip", L"192.0.2.7"},
      {L"hostname", L"host1.example.org"}, {L"net", L"00-1A-2B-3C-4D-5E"},
      {L"time", L"2024-05-01 12:00:00"}, {L"zone", L"Europe/Berlin"}};
  int32_t nCpus = 4;
  // The empty last text makes OSCsdVersion fall back to N/A.
  PropsOsVersion os{L"6.1", 42, L""};
  // With 0 the language getter fails.
  uint16_t nLang = 0x0409;
  // The free space is one byte short of 1024 megabytes, so it shows as 1023.00 and a rounding
  // conversion would be noticed.
  std::vector<PropsDrive> drives = {{L'C', 10737418240ull, 1073741823ull}};
  std::string pipeAddress;  // empty: the pipe has none

  // The getters capture this and read the fields when called. A test can change the machine after
  // SetUp has stored the source, but the machine must stay in place as long as the source is used.
  PropsSystemSource Source() {
    PropsSystemSource s;
    auto get = [this](const wchar_t* name) {
      // Only the pointer to the name is captured, which is enough because the names passed below
      // are string literals.
      return [this, name](std::wstring* out) -> KstStatus {
        auto it = text.find(name);
        if (it == text.end()) return kst_status(0x80070032u);
        *out = it->second;
        return KST_OK;
      };
    };
    s.computerName = get(L"computer");
    s.userName = get(L"user");
    s.domainName = get(L"domain");
    s.workgroupName = get(L"workgroup");
    s.processor = get(L"cpu");
    s.numProcessors = [this](int32_t* n) { *n = nCpus; return KST_OK; };
    s.processorSpeed = get(L"speed");
    s.cpuId = get(L"cpuid");
    s.osType = get(L"ostype");
    s.platformCode = get(L"platform");
    s.osVersion = [this](PropsOsVersion* o) { *o = os; return KST_OK; };
    s.osOemId = get(L"oem");
    s.totalMemory = get(L"total");
    s.freeMemory = get(L"free");
    s.pipeLocalAddress = [this](std::string* out) -> KstStatus {
      *out = pipeAddress;
      // Fails for an empty address, so the collection takes the ip entry instead.
      return pipeAddress.empty() ? KST_E_FAIL : KST_OK;
    };
    s.ipAddr = get(L"ip");
    s.ipHostName = get(L"hostname");
    s.ipxAddr = get(L"ipx");
    s.netAddr = get(L"net");
    s.systemTime = get(L"time");
    s.timeZone = get(L"zone");
    s.userLangId = [this](uint16_t* l) { *l = nLang; return nLang ? KST_OK : kst_status(0x80070032u); };
    s.fixedDrives = [this](std::vector<PropsDrive>* d) { *d = drives; return KST_OK; };
    return s;
  }
};

// A product as the fake plugin list holds it: its properties by section, and its call result.
struct FakeProduct {
  PropsPluginView view;
  std::vector<std::pair<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>>> sections;
  // With 0 the walk sets none of the product's properties but still visits it with that result.
  int32_t nResult = 1;
};

using Ini = std::vector<std::pair<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>>>;

// SetUp builds the directory and a context whose callbacks lead back into the fixture: facts come
// from machine, plugins from products, and sent packages end in queued. Tests change these members
// and then call the property functions with ctx.
class PropsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers make it unlikely that test processes running at the same time share a
    // directory.
    root = fs::temp_directory_path() / ("kst-props-test-" + std::to_string(rd()) + std::to_string(rd()));
    // Write opens files but creates no directories, so the database folders must exist beforehand.
    fs::create_directories(root / "AgentDB" / "Policy");
    fs::create_directories(root / "AgentDB" / "Task");
    ctx.szInstallDir = root.wstring();
    ctx.szAgentDBDir = (root / "AgentDB").wstring();
    ctx.szPlatform = L"Linux:6:1:0";
    ctx.szAgentSoftwareID = L"KSTAGENT1000";
    ctx.pLock = &lock;
    ctx.system = machine.Source();
    // Captures the fixture and reads products at each walk, so a test can fill or change the list
    // after SetUp.
    ctx.walkPlugins = [this](const std::function<void(const PropsPluginView&, int32_t)>& visit) {
      for (const FakeProduct& p : products) {
        // The properties are set before the visit, so the visitor finds them already stored.
        if (p.nResult)
          for (const auto& [section, keys] : p.sections)
            for (const auto& [k, v] : keys) props_SetProductProperty(ctx, p.view.szSoftwareID, section, k, v);
        visit(p.view, p.nResult);
      }
    };
    ctx.sender.pfnQueue = [this](PropsPackage&& pkg) {
      queued.push_back(std::move(pkg));
      return KST_OK;
    };
  }
  void TearDown() override {
    // Tests can run one after another in one process, so the profile cache is cleared along with
    // the files.
    qrvmcomn_ProfileCacheClear();
    fs::remove_all(root);
  }

  std::wstring Inc() const { return props_IncPath(ctx); }
  std::wstring Full() const { return props_FullPath(ctx); }

  // The whole file as sections and keys, in file order.
  static Ini Read(const std::wstring& file) {
    Ini out;
    // Sections and keys are collected in vectors, not in a map, so tests can compare their order
    // as well.
    std::vector<std::wstring> names;
    qrvmcomn_ReadProfileSectionNames(file.c_str(), &names);
    for (const std::wstring& n : names) {
      std::vector<std::pair<std::wstring, std::wstring>> keys;
      qrvmcomn_ReadProfileSection(n.c_str(), file.c_str(), &keys);
      out.emplace_back(n, std::move(keys));
    }
    return out;
  }
  static std::wstring Value(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    wchar_t buf[1024];
    // The marker text tells a key that can't be read from one that is stored with an empty value.
    if (kst_failed(qrvmcomn_GetProfileStringW(section, key, L"", buf, 1024, file.c_str()))) return L"<missing>";
    return buf;
  }
  static void Write(const fs::path& file, const std::string& text) {
    // Binary mode keeps line ends as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before the next call reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path root;
  std::recursive_mutex lock;
  FakeMachine machine;
  std::vector<FakeProduct> products;
  std::vector<PropsPackage> queued;
  // Declared last and so destroyed first: it holds a pointer to lock and callbacks that use the
  // members above.
  PropsContext ctx;
};

}  // namespace props_test
