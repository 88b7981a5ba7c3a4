// The deployment pass: for every product the merged policy lists (section "SoftwareID", keys
// "ID1", "ID2", ...) it checks the platform, compares the policy with PluginList, and then
// installs from a package already on disk, queues a package or detection-library request, or
// removes the product. Runs on the main loop thread as the first step of every enforcement
// cycle, before the enforcement locks the plugin list.
//
// For the end-to-end tests, what triggers what (policy keys in the product's section):
// - "EnforcePolicy"=1 and a "Platforms" list that holds the agent's platform admit a product.
// - "ForceInstall"=1 with "InstallPackage"="<ID>\<version>\<language code>": unless a plugin
//   of the family with that ID, version and language is registered, the pass installs from
//   AgentDB/Data/<ID>/Install.pkg when it is there and untried (pfnInstallPackage), else
//   queues a "PackageRequest" (item "Package" = the InstallPackage value) for the next contact.
// - "ForceUninstall"=1: the registered product's "Uninstall Command" runs, the process goes to
//   pfnStartWatcher; for the agent's own ID the "AgentUninstall" notice goes out instead.
// - "LegacyPreinstall"=<library> (+ "LegacyInstallPath"): the detection library is asked, or
//   requested with a "LegacyPreinstallRequest".
// The history file (history.log) shows the outcome: "SoftwareRequestStatus" 0 after a request.
#pragma once
#include <string>

#include "common/status.h"
#include "libs/comn/lists.h"

struct PluginRecord;

// KST_E_FAIL only when the pending list cannot be made.
KstStatus deploy_CheckProducts();
// 1 when the product's "Platforms" names the agent's platform, else 0 (also without the key).
// A mismatch with "ForceInstall" set raises event 2216 once.
int32_t deploy_IsPlatformAllowed(const std::wstring& softwareId);
// 1 when "ForceInstall" is set and no registered product of the family counts as present
// (deploy_MatchesPolicy) or supersedes it by its conflicts. A registered product of the same
// version part in another language is removed first (with "ForceInstall"). A legacy product
// without "ForceInstall" is put on the pending list for its detection library.
int32_t deploy_NeedsInstall(const std::wstring& softwareId, qvSLL2 pending);
// 1 when the installed product is what the policy asks for: the agent by its "Version", any
// other product by "InstallPackage" = "<ID>\<version>\<language code>\" (without case), or
// always while "ForceInstall" is 0.
int32_t deploy_MatchesPolicy(const PluginRecord* rec);
// Installs from the package on disk (retry counted, event 2202 at the limit) or puts the product
// on the pending list for a fresh package, unless an installer runs or the free space of the
// agent directory's file system is below "MinRequiredDiskSpace" (event 2204 once).
KstStatus deploy_StartInstall(const std::wstring& softwareId, qvSLL2 pending);
