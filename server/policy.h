// The policies the reference server keeps, in the agent's own formats: one part for all agents
// (DIR/repository/Policy: "plcy0000.ini", PolicyID "All", and "PPath.ini") and one part per
// agent (DIR/agents/<GUID>/Policy: "plcy0001.ini", PolicyID "Agent", and "PPath.ini"). Every
// edit gives the edited part a new version from one counter (DIR/policy.version). A
// "PropsResponse" carries the common part, the agent's own part and one part list naming both,
// the agent's laid over the common one.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

constexpr const char* SRV_POLICY_ALL_ID = "All";
constexpr const char* SRV_POLICY_AGENT_ID = "Agent";
constexpr const char* SRV_DEFAULT_AGENT_SOFTWARE_ID = "KSTAGENT1000";

// Names a policy may use: a Software ID (1..63 printable characters, no blanks, none of
// "\/[]=;:,"), a section (printable, no "[]=;" and no line breaks; "." is the product's own
// section), a key (printable, no "=" or line break, not starting with ";" or "["), a value
// (no line break or NUL).
bool srv_PolicyNameOk(const std::string& softwareId, const std::string& section, const std::string& key);
bool srv_PolicyValueOk(const std::string& value);
// The profile section of a product's policy value: "<Software ID>\<section>", or the product's
// own section for ".".
std::string srv_PolicySection(const std::string& softwareId, const std::string& section);

// One value of a part (guid empty: the part for all agents). A product that gets its first
// value also gets "EnforcePolicy=1" in its own section, so its plugin is called. *version is the
// part's new version.
KstStatus srv_PolicySet(const std::string& dir, const std::string& guid, const std::string& softwareId,
                        const std::string& section, const std::string& key, const std::string& value,
                        uint64_t* version);
// Removes one value; KST_E_NOT_FOUND when the part has none such.
KstStatus srv_PolicyUnset(const std::string& dir, const std::string& guid, const std::string& softwareId,
                          const std::string& section, const std::string& key, uint64_t* version);
// The policy as an agent receives it (guid empty: the common part alone), as profile text
// headed by its version.
std::string srv_PolicyShow(const std::string& dir, const std::string& guid);
// Writes the starting policy of `init`: the agent's own intervals and listener switch.
KstStatus srv_PolicyInit(const std::string& dir, const std::string& agentSoftwareId);

// What a "PropsResponse" to the agent carries of the policies: (name in the package, file)
// pairs, the part list among them. None when no part list was ever written.
KstStatus srv_PolicyFilesFor(const std::string& dir, const std::string& guid,
                             std::vector<std::pair<std::string, std::string>>* files);
