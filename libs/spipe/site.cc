// Site list and agent configuration texts: a small profile reader over memory (the profile
// engine reads files only) and the keys the pipe takes from each.
#include "libs/spipe/site.h"

#include <cctype>
#include <cstdlib>

#include "common/status.h"
#include "common/text.h"

namespace {

// Turns two profile texts into the structs the pipe works from. spipe_ParseIni folds section and
// key names through Lower as it stores them, and Get and Has fold what they are asked for, so the
// two sides meet only while both do so. spipe_ParseSite follows names from section to section,
// from SiteInfo to the site and on to its servers; spipe_ParseAgentConfig reads a single section.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Unquote(std::string_view v) {
  v = text_Trim(v);
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// A decimal number in [lo, hi], else def.
long Number(const std::string& s, long lo, long hi, long def) {
  if (s.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Anything but blanks after the digits spoils the whole value: "12x" gives def, not 12. strtol
  // clamps an overflowing number to the ends of long, so it also falls outside a range such as 1
  // to 65535.
  if (end == s.c_str() || !text_Trim(std::string_view(end)).empty() || v < lo || v > hi)
    return def;
  return v;
}

}  // namespace

std::string SpipeIni::Get(std::string_view section, std::string_view key,
                          std::string_view def) const {
  auto s = sections.find(Lower(section));
  if (s == sections.end()) return std::string(def);
  auto k = s->second.find(Lower(key));
  return k == s->second.end() ? std::string(def) : k->second;
}

bool SpipeIni::Has(std::string_view section, std::string_view key) const {
  auto s = sections.find(Lower(section));
  return s != sections.end() && s->second.count(Lower(key)) > 0;
}

SpipeIni spipe_ParseIni(std::string_view text) {
  SpipeIni ini;
  if (size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Moves on before the line is looked at, so that each continue below still makes progress.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = text_Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // A section named twice reopens the same map, so its keys merge. The pointer stays good
      // because std::map does not move its elements when others are added.
      current = &ini.sections[Lower(text_Trim(line.substr(1, close - 1)))];
      continue;
    }
    // Split at the first '=', so a value may hold more of them. Keys before the first section
    // header are dropped.
    size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    std::string key = Lower(text_Trim(line.substr(0, eq)));
    if (key.empty()) continue;
    current->emplace(key, std::string(Unquote(line.substr(eq + 1))));  // first one wins
  }
  return ini;
}

int32_t spipe_ParseSite(std::string_view text, SpipeSite* out) {
  SpipeIni ini = spipe_ParseIni(text);
  std::string site = ini.Get("SiteInfo", "DefaultSite");
  if (site.empty()) return KST_E_INVALID_ARG;
  // "NULL" means no master, whether the key is missing or says so itself.
  std::string master = ini.Get(site, "MasterSiteServer", "NULL");
  SpipeSite result;
  // The master first, then "Server1", "Server2", ... of the site section, duplicates skipped.
  std::vector<std::string> names;
  if (!master.empty() && master != "NULL") names.push_back(master);
  for (int i = 1; i <= 64; ++i) {
    std::string n = ini.Get(site, "Server" + std::to_string(i));
    // The numbering may have no gap: with Server1 and Server3 given, only Server1 is read.
    if (n.empty()) break;
    bool seen = false;
    for (const auto& m : names) seen = seen || text_EqualNoCaseUtf8(m, n);
    if (!seen) names.push_back(n);
  }
  for (const auto& name : names) {
    SpipeServer s;
    s.sSection = name;
    s.sAddress = ini.Get(name, "Address");
    // The default 0 lies outside the range, so it marks a missing or bad port below.
    long port = Number(ini.Get(name, "HttpsPort"), 1, 65535, 0);
    // An address that could smuggle URL syntax is not a server.
    bool clean = !s.sAddress.empty();
    for (char c : s.sAddress)
      clean = clean && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (!clean || port == 0) continue;
    s.nPort = static_cast<uint16_t>(port);
    result.servers.push_back(std::move(s));
  }
  if (result.servers.empty()) return KST_E_INVALID_ARG;
  if (master != "NULL") {
    // Two steps lead to the same default: "abc" fails in Number, while "70000" passes it and is
    // then turned away as no port.
    long p = Number(ini.Get(master, "AgentHttpPort"), -2147483647L, 2147483647L, 8081);
    result.nAgentHttpPort = static_cast<uint16_t>(p > 0 && p <= 65535 ? p : 8081);
    result.sEnrolmentToken = ini.Get(master, "EnrolmentToken");
  }
  *out = std::move(result);
  return KST_OK;
}

SpipeAgentConfig spipe_ParseAgentConfig(std::string_view text) {
  SpipeIni ini = spipe_ParseIni(text);
  SpipeAgentConfig c;
  // A value out of range is not clamped: 7200 gives 60, not 3600.
  c.nTimeoutSeconds =
      static_cast<uint32_t>(Number(ini.Get("Network", "NetworkServerTimeout"), 1, 3600, 60));
  c.sProxy = ini.Get("Network", "ProxyServer");
  c.sNoProxy = ini.Get("Network", "ProxyBypass");
  return c;
}
