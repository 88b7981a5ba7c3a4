// The sample product that `kstserver init` puts in the package store: the wide sample plugin
// (kstsmplw.so, "KstSmplW2100") with a generic installer script that copies it into a folder
// and registers it with kstreg, and the uninstall script that the registration names.
#pragma once
#include <string>

#include "common/status.h"

constexpr const char* SRV_SAMPLE_SOFTWARE_ID = "KstSmplW2100";
constexpr const char* SRV_SAMPLE_PACKAGE_PATH = "KstSmplW2100\\2.1.0\\0409";

// Where init finds the built plugin: $KST_SAMPLE_PLUGIN, else $KST_BUILD/plugins/kstsmplw.so,
// else plugins/kstsmplw.so beside the program's own folder (the build tree's layout). "" when
// none exists.
std::string srv_FindSamplePlugin();

// Writes the sample's source folder DIR/samples/KstSmplW2100 (Install.pkg, InstallFiles with
// install.sh, uninstall.sh and a copy of `plugin`) and adds it to the store as
// SRV_SAMPLE_PACKAGE_PATH. *why says what failed.
KstStatus srv_AddSampleProduct(const std::string& dir, const std::string& plugin, std::string* why);

// The scripts, for the tests: install.sh [TARGET] and uninstall.sh [KSTREG].
std::string srv_SampleInstallScript();
std::string srv_SampleUninstallScript();
