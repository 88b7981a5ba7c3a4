// Arbitrary bytes as the agent's SiteInfo.ini, read as the agent's communication reads it: the
// listener's three look-ups (site, master server, its "AgentHttpPort") and the server's address
// and port, through the profile engine from the file, and the check that a site file brought
// by a package names a usable server before it may replace the working one. Nothing may crash
// or hang, and a port the listener reads must come back the same when read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/limits.h"
#include "common/text.h"
#include "libs/comn/profile.h"
#include "libs/spipe/site.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/http_listener.h"

namespace fs = std::filesystem;

namespace {

const fs::path& AgentDir() {
  static const fs::path dir = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("kst-fuzz-siteinfo-" + std::to_string(rd()));
    fs::create_directories(d);
    CommContext ctx;
    ctx.pfnInstallDir = [d] { return text_Utf8ToWide(d.string()); };
    comm_SetContext(std::move(ctx));
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = AgentDir();
  std::ofstream(dir / "SiteInfo.ini", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  qrvmcomn_ProfileCacheClear();

  int32_t port = 0, again = 0;
  if (kst_succeeded(http_ReadSitePort(&port))) {
    if (kst_failed(http_ReadSitePort(&again)) || again != port) std::abort();
    // The server's address, as the listener picks the address it binds.
    const std::wstring site = comm_AgentPath(L"SiteInfo.ini");
    wchar_t name[KST_MAX_PATH], server[KST_MAX_PATH], address[KST_MAX_PATH];
    if (qrvmcomn_GetProfileStringW(L"SiteInfo", L"DefaultSite", L"", name, KST_MAX_PATH, site.c_str()) >= 0 &&
        qrvmcomn_GetProfileStringW(name, L"MasterSiteServer", L"NULL", server, KST_MAX_PATH, site.c_str()) >= 0) {
      if (qrvmcomn_GetProfileStringW(server, L"Address", L"", address, KST_MAX_PATH, site.c_str()) >=
          static_cast<int32_t>(KST_MAX_PATH))
        std::abort();  // the room bounds every read
    }
  }

  SpipeSite parsed;
  if (spipe_ParseSite(std::string_view(reinterpret_cast<const char*>(data), size), &parsed) == KST_OK &&
      parsed.servers.empty())
    std::abort();
  // Parsed files are cached between calls; dropped here, so that an input that frees what it
  // allocated needs no leak scan (which would cost most of the run).
  qrvmcomn_ProfileCacheClear();
  return 0;
}
