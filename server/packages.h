// The reference server's package store and its deployment answers. A package lives in
// DIR/packages under its package path, the components of which (for an install package the
// Software ID, version and language code, as a policy's "InstallPackage" names them) are
// folders: DIR/packages/KstSmplW2100/2.1.0/0409/{Install.pkg, InstallFiles/...}. The server
// answers an agent's "PackageRequest", "LegacyPreinstallRequest", "PluginDownloadRequest" and
// "AgentUninstall" from it; every path and file name an agent sends is checked to stay inside
// the store before it names a file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "libs/spipe/package.h"
#include "server/keys.h"
#include "server/store.h"

constexpr const char* SRV_PACKAGES_DIR = "packages";
constexpr const char* SRV_UNINSTALL_MARK = "uninstall.requested";  // in the agent's folder

// One component of a package path, a Software ID in a package path or a file name that an
// agent asks for: 1..63 characters of letters, digits, ".", "-" and "_", not all dots.
bool srv_PackageNameOk(const std::string& name);
// Splits a package path at "\" or "/" (one separator at the end is allowed, as in a policy's
// "PluginInstallPath"); false when a component is not a name above or there are more than 8.
bool srv_SplitPackagePath(const std::string& path, std::vector<std::string>* parts);
// DIR/packages/<components>, or "" for a path that srv_SplitPackagePath refuses.
std::string srv_PackageFolder(const std::string& dir, const std::string& path);

// `kstserver package add DIR SOFTWAREID PKGDIR`: copies PKGDIR's "Install.pkg" and its
// "InstallFiles" folder into the store under SOFTWAREID\VERSION\LANGUAGE. An empty version is
// Install.pkg's "Version", else the one the agent derives from the Software ID ("2.1.0" for
// "KstSmplW2100"); an empty language is Install.pkg's "Language", else "0409". Install.pkg must
// name a "Type" and a "Command" whose program lies in InstallFiles when the type is "Generic".
// A package there before is replaced whole. *stored gets the package path, *why the reason of
// a refusal (KST_E_INVALID_ARG).
KstStatus srv_PackageAdd(const std::string& dir, const std::string& softwareId, const std::string& pkgDir,
                         const std::string& version, const std::string& language, std::string* stored,
                         std::string* why);
// `kstserver package add DIR SOFTWAREID PKGDIR --path PATH`: any files (a legacy detection
// library, a plugin library) copied as they are under PATH, which the policy's
// "LegacyInstallPath" or "PluginInstallPath" names.
KstStatus srv_PackageAddFiles(const std::string& dir, const std::string& pkgDir, const std::string& path,
                              std::string* stored, std::string* why);

struct SrvPackageRow {
  std::string sPath;     // components joined by "\"
  uint64_t nFiles = 0, nBytes = 0;
  std::string sType;     // Install.pkg's "Type", "" when there is none
  std::string sCommand;  // Install.pkg's "Command"
};
// Every package of the store, in path order: each folder that holds a file of its own.
std::vector<SrvPackageRow> srv_PackageList(const std::string& dir);

// The Software ID of the agents' own product (server.ini [Server] "AgentSoftwareID", written by
// init; "KSTAGENT1000" when missing).
std::string srv_AgentSoftwareId(const std::string& dir);

// `kstserver uninstall-agent DIR GUID`: marks the agent for removal and writes the removal of
// the agents' own product into that agent's policy part ("ForceUninstall" 1, and "Platforms"
// "*" when its policy names none); the caller publishes. *version is the part's new version.
KstStatus srv_MarkAgentUninstall(const std::string& dir, const std::string& guid, int64_t now, uint64_t* version);

// Whether the server answers the agent's "AgentUninstall" notice: it was marked, or the policy
// it receives asks for the removal of the agents' own product.
bool srv_AgentRemovalAsked(const std::string& dir, const std::string& guid);

// After an agent's verified package: queues the answer to a deployment request (the four types
// above; any other type is left alone). An answer carries the request's "TransactionGUID", so
// that the agent takes it. A request that cannot be answered (no such package, an unsafe path
// or name, a removal nobody asked for) is logged and left without an answer.
void srv_AnswerDeployment(const std::string& dir, SrvKeys* keys, SrvStore* store, const std::string& guid,
                          const std::string& type, const SpkgPackage* package,
                          const std::function<void(const std::string&)>& log);
// Whether `type` is one of the deployment requests. They are filed as they came as well
// (server/received.h): small, throttled by the agent, and a record of what it asked for.
bool srv_IsDeploymentRequest(const std::string& type);
