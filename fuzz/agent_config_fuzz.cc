// Arbitrary bytes as the agent's Agent.ini: every key the agent reads from it is read as the
// service reads it (integers through agent_GetIniInt, the intervals through
// agent_LoadIntervals, the Software ID as text), and the whole text, as far as its first NUL,
// goes to the secure pipe's reading of its settings, as a tray request hands it over. Nothing
// may crash or hang, the policy period must stay positive, and the pipe's time-out in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "libs/comn/profile.h"
#include "libs/spipe/site.h"
#include "service/core/agent_config.h"
#include "service/core/agent_globals.h"

namespace fs = std::filesystem;

namespace {

const std::wstring& IniPath() {
  static const std::wstring path = [] {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kst-fuzz-agentini-" + std::to_string(rd()));
    fs::create_directories(dir);
    return (dir / "Agent.ini").wstring();
  }();
  return path;
}

struct Key {
  const wchar_t* section;
  const wchar_t* key;
};
constexpr Key kIntegers[] = {
    {L"Agent", L"PropsRefreshInterval"}, {L"Agent", L"ShowAgentUI"},      {L"Agent", L"ShowRebootUI"},
    {L"Agent", L"RebootTimeOut"},        {L"Agent", L"PluginCallBudgetMs"}, {L"Network", L"CheckNetworkMessageInterval"},
    {L"Network", L"bEnableAgentPing"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring& path = IniPath();
  std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  g_szAgentIniPath = path;
  qrvmcomn_ProfileCacheClear();

  // The first read parses the file, the second comes from the profile cache: both agree.
  for (const Key& k : kIntegers)
    if (agent_GetIniInt(k.section, k.key) != agent_GetIniInt(k.section, k.key)) std::abort();
  agent_LoadIntervals();
  if (g_nPolicyInterval.load() <= 0) std::abort();

  wchar_t id[260];
  int32_t n = qrvmcomn_GetProfileStringW(L"Agent", L"SoftwareID", L"", id, 260, path.c_str());
  if (n >= 260) std::abort();  // the buffer's size bounds every read

  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  SpipeAgentConfig cfg = spipe_ParseAgentConfig(text);
  if (cfg.nTimeoutSeconds < 1 || cfg.nTimeoutSeconds > 3600) std::abort();
  // Parsed files are cached between calls; dropped here, so that an input that frees what it
  // allocated needs no leak scan (which would cost most of the run).
  qrvmcomn_ProfileCacheClear();
  return 0;
}
