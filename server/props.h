// What the reference server keeps of an agent's properties and what it sends back: the copy
// of the agent's property file (DIR/agents/<guid>/Props.ini), kept current from "FullProps",
// "IncProps" and "UpdateProps" packages ("##Delete##" sections dropped), the "RequestProps"
// answer to a "PropsVersion" that names another version, and a "PropsResponse" built from the
// repository folder (DIR/repository: SiteInfo.ini, EvtFiltr.ini, Policy/, Task/) whenever the
// repository was published since the agent's last one. Runs on the endpoint's threads; the
// files of one agent are written by that agent's exchanges only.
#pragma once
#include <functional>
#include <string>

#include "common/status.h"
#include "libs/spipe/package.h"
#include "server/keys.h"
#include "server/store.h"

// The file names in the server and agent folders.
constexpr const char* SRV_PROPS_FILE = "Props.ini";
constexpr const char* SRV_REPOSITORY_DIR = "repository";
constexpr const char* SRV_REPOSITORY_VERSION = "repository.version";  // in the server folder
constexpr const char* SRV_REPOSITORY_SENT = "repository.sent";        // in the agent's folder

// Applies a property report to the copy `held` (profile text): a full report replaces it,
// an incremental one sets its keys and drops the sections it marks "##Delete##" = non-zero.
std::string srv_MergeProps(const std::string& held, const std::string& report, bool bFull);
// The "Version" of the section "PropsVersion" of a property text, or "".
std::string srv_PropsVersion(const std::string& props);
// One value of a property text (names without regard to case), or "".
std::string srv_PropsValue(const std::string& props, const std::string& section, const std::string& key);

// After an agent's verified package was filed: keeps the property copy and queues the
// answers above. `log` writes one line of the server's log. Failures are logged, never
// fatal for the exchange.
void srv_AfterAgentPackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type,
                           const SpkgPackage* package, const std::function<void(const std::string&)>& log);

// `kstserver publish DIR`: marks the repository as changed. KST_OK with the new number.
KstStatus srv_PublishRepository(const std::string& dir, uint64_t* version);
// Queues a server package for the agent: signed with the server key into its outbox.
KstStatus srv_QueuePackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type, const SpkgPackage* package);
