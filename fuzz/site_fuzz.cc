// Fuzzes the secure pipe's readers of peer and configuration text: the site list, the agent
// configuration and the server's acknowledgement body. They must never crash, and a site they
// accept must name only servers with a clean host and a real port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "libs/spipe/site.h"
#include "libs/spipe/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SpipeSite site;
  if (spipe_ParseSite(text, &site) == 0) {
    if (site.servers.empty() || site.nAgentHttpPort == 0) std::abort();
    for (const auto& s : site.servers) {
      if (s.nPort == 0 || s.sAddress.empty()) std::abort();
      for (char c : s.sAddress)
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == ' ') std::abort();
    }
  }
  SpipeAgentConfig cfg = spipe_ParseAgentConfig(text);
  if (cfg.nTimeoutSeconds < 1 || cfg.nTimeoutSeconds > 3600) std::abort();
  std::vector<SpwAck> acks;
  if (spw_ParseAck(text, 64, &acks) == 0) {
    if (acks.size() > 64) std::abort();
    for (const auto& a : acks)
      if (a.nId == 0) std::abort();
  }
  return 0;
}
