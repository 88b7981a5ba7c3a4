// A legacy product (one that registers no plugin) is found by a detection library the server
// sends into its package directory: its export IsSoftwareInstalled(const char* softwareId)
// says whether the product is on the machine. Runs on the main loop thread from the pass, or on
// the secure pipe's thread after a "LegacyPreinstallResponse" was unpacked.
#pragma once
#include <string>

#include "common/status.h"

// Loads the library `legacyPreinstall` (one plain file name) from the product's package
// directory and asks it. Not installed: with "ForceInstall" the package is requested.
// Installed: the plugin list is rebuilt; with "ForceUninstall" the product's registry entry
// is removed and its "Uninstall Command" started first (a watcher follows it, except for the
// agent's own ID). KST_E_FAIL when the ID cannot be converted, the name is refused or the
// library does not load; KST_E_NOT_FOUND when the removal finds no registry entry or command.
KstStatus deploy_CheckLegacyProduct(const std::wstring& softwareId, const std::wstring& legacyPreinstall);
