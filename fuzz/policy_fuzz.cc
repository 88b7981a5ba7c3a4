// Arbitrary bytes as the policy files of a received package: the part list "PPath.ini" and up
// to eight part files, split at each "\x01\x02" (the first piece is the part list). The store
// takes the package twice, as a first and as a repeated delivery (new parts stored, then
// listed ones replaced or merged by their flags), and builds the merged policy after each.
// Nothing may crash, hang or leak, and every stored part must carry a usable ID.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "libs/comn/lists.h"
#include "libs/comn/profile.h"
#include "service/policy/policy_context.h"
#include "service/policy/policy_store.h"

namespace fs = std::filesystem;

namespace {

struct Root {
  fs::path dir;
  qvSLL2 list = nullptr;
  Root() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kst-fuzz-policy-" + std::to_string(rd()));
    if (kst_failed(qvSLL2_Create(&list))) std::abort();
    PolicyContext c;
    const std::wstring r = dir.wstring();
    c.pfnAgentDBDir = [r] { return r + L"/AgentDB"; };
    c.pfnUnpackDir = [r] { return r + L"/AgUnpack"; };
    c.pfnAgentIniPath = [r] { return r + L"/Agent.ini"; };
    c.pfnMergedPath = [r] { return r + L"/AgentDB/Policy/Policy.ini"; };
    c.pfnAgentSoftwareID = [] { return std::wstring(L"KSTAGENT1000"); };
    c.ppPartList = &list;
    policy_SetContext(std::move(c));
  }
  fs::path Store() const { return dir / "AgentDB" / "Policy"; }
  fs::path Incoming() const { return dir / "AgUnpack" / "Policy"; }
};

Root& TheRoot() {
  static Root root;
  return root;
}

void WriteIncoming(const Root& root, std::string_view input) {
  fs::remove_all(root.Incoming());
  fs::create_directories(root.Incoming());
  for (int n = 0; n <= 8; ++n) {
    size_t cut = input.find("\x01\x02");
    std::string_view piece = input.substr(0, cut);
    char name[16];
    if (n == 0) std::snprintf(name, sizeof name, "PPath.ini");
    else std::snprintf(name, sizeof name, "plcy%04x.ini", n - 1);
    std::ofstream(root.Incoming() / name, std::ios::binary).write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root& root = TheRoot();
  fs::remove_all(root.Store());
  fs::create_directories(root.Store());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int delivery = 0; delivery < 2; ++delivery) {
    WriteIncoming(root, input);
    kst_ignore(policy_ReceivePackage(), "a package may bring nothing usable");
    kst_ignore(policy_BuildMerged(), "no part list means no policy");
    for (const PolicyPartInfo& p : policy_ListParts())
      if (!policy_IsUsableID(p.szPolicyID)) std::abort();
  }
  policy_EmptyStore();
  // Parsed files are cached between calls; dropped here, so that an input that frees what it
  // allocated needs no leak scan.
  qrvmcomn_ProfileCacheClear();
  return 0;
}
