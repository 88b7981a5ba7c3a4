// The pipe's reading of its two configuration texts: the site list (SiteInfo.ini, option 1)
// gives the servers to contact, the agent configuration (Agent.ini, option 2) the time-out and
// proxy. Both are profile texts parsed from memory; keys are in docs/exchange.md, "Site file".
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A profile text: sections of keys, names compared without case (ASCII), the first of
// repeated keys wins as in the profile engine. Values are trimmed, matching quotes dropped.
struct SpipeIni {
  std::map<std::string, std::map<std::string, std::string>> sections;  // keys folded to lower
  // The value, or def when the section or key is missing.
  std::string Get(std::string_view section, std::string_view key, std::string_view def = {}) const;
  bool Has(std::string_view section, std::string_view key) const;
};
// Never fails: lines that are neither a header nor "key=value" are skipped. A UTF-8 byte-order
// mark is dropped; the text ends at its first zero byte.
SpipeIni spipe_ParseIni(std::string_view text);

struct SpipeServer {
  std::string sSection;  // the section that describes it
  std::string sAddress;  // host name or address
  uint16_t nPort = 0;    // HTTPS port
};
struct SpipeSite {
  std::vector<SpipeServer> servers;  // the master server first, then the site's others
  uint16_t nAgentHttpPort = 8081;    // the agent's listener port
  std::string sEnrolmentToken;       // sent on every request when not empty
};
// KST_OK and the site, or KST_E_INVALID_ARG when no usable server is named. *out is untouched
// on failure.
int32_t spipe_ParseSite(std::string_view text, SpipeSite* out);

struct SpipeAgentConfig {
  uint32_t nTimeoutSeconds = 60;  // connect and stall time-out
  std::string sProxy;             // empty: libcurl's environment (https_proxy, no_proxy)
  std::string sNoProxy;
};
// Never fails; values that are not numbers keep their defaults.
SpipeAgentConfig spipe_ParseAgentConfig(std::string_view text);
