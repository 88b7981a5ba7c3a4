// The sample product's package: its description file and its two scripts.
#include "server/sample_product.h"

#include <cstdlib>
#include <filesystem>

#include "platform/file.h"
#include "server/packages.h"

namespace {

namespace fs = std::filesystem;

// SoftwareID, Version and Language spell the three parts of SRV_SAMPLE_PACKAGE_PATH and recur in
// the registration that install.sh writes, so a new version has to change all of them together.
// Command names the script that srv_AddSampleProduct puts into InstallFiles.
const char* kInstallPkg =
    "[Install]\r\n"
    "Type=Generic\r\n"
    "Command=install.sh\r\n"
    "Language=0409\r\n"
    "SoftwareID=KstSmplW2100\r\n"
    "Version=2.1.0\r\n"
    "MaxReboots=0\r\n";

// The agent starts it as "<InstallFiles>/install.sh" [InstallCommandline of the policy]: the
// policy's command line names the target folder.
const char* kInstall = R"SH(#!/bin/sh
# Installs the wide sample product: copies kstsmplw.so and uninstall.sh into TARGET and
# registers the plugin with kstreg (KSTREG, else kstreg on the PATH).
#   install.sh [TARGET]    (default /opt/KstSmplW)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target=${1:-/opt/KstSmplW}
kstreg=${KSTREG:-$(command -v kstreg || true)}
if [ -z "$kstreg" ] || [ ! -x "$kstreg" ]; then
  echo "install.sh: no kstreg (set KSTREG or put it on the PATH)" >&2
  exit 3
fi
case "$target" in /*) ;; *) echo "install.sh: TARGET must be an absolute path" >&2; exit 2 ;; esac
mkdir -p "$target"
target=$(cd "$target" && pwd)
cp "$here/kstsmplw.so" "$target/.kstsmplw.so.new"
mv -f "$target/.kstsmplw.so.new" "$target/kstsmplw.so"
cp "$here/uninstall.sh" "$target/uninstall.sh"
chmod 755 "$target/uninstall.sh"
key='HKLM\SOFTWARE\Quorvane\Kestrane\Application Plugins\KstSmplW2100'
"$kstreg" set "$key" "Software ID" --type sz KstSmplW2100
"$kstreg" set "$key" "Plugin Path" --type sz "$target/kstsmplw.so"
"$kstreg" set "$key" "Product Name" --type sz "Kestrane Sample (wide)"
"$kstreg" set "$key" "Version" --type sz 2.1.0
"$kstreg" set "$key" "Language" --type sz 0409
"$kstreg" set "$key" "Installed Path" --type sz "$target"
"$kstreg" set "$key" "Uninstall Command" --type sz "\"$target/uninstall.sh\" \"$kstreg\""
echo "installed KstSmplW2100 in $target"
)SH";

// Named by the registration; removes only what install.sh put there and the plugin's own
// state file beside its library.
const char* kUninstall = R"SH(#!/bin/sh
# Removes the wide sample product that install.sh put beside this script: its registration,
# then its files.
#   uninstall.sh [KSTREG]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kstreg=${1:-${KSTREG:-kstreg}}
"$kstreg" delete 'HKLM\SOFTWARE\Quorvane\Kestrane\Application Plugins\KstSmplW2100' --tree
rm -f "$here/kstsmplw.so" "$here/kstsmplw.so.state" "$here/uninstall.sh"
rmdir "$here" 2>/dev/null || true
echo "removed KstSmplW2100 from $here"
)SH";

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool IsFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

std::string srv_SampleInstallScript() { return kInstall; }
std::string srv_SampleUninstallScript() { return kUninstall; }

std::string srv_FindSamplePlugin() {
  // Once set, this variable settles the search: a path that is no file gives "" and does not fall
  // back to the places below.
  if (const char* p = std::getenv("KST_SAMPLE_PLUGIN"); p && *p) return IsFile(p) ? p : "";
  // Unlike the variable above, a build folder without the plugin lets the search go on.
  if (const char* b = std::getenv("KST_BUILD"); b && *b && IsFile(std::string(b) + "/plugins/kstsmplw.so"))
    return std::string(b) + "/plugins/kstsmplw.so";
  std::string own;
  if (kst_succeeded(pfile_GetProgramDir(&own))) {
    // With the program in /b/server this looks for /b/plugins/kstsmplw.so.
    const std::string p = (fs::path(own).parent_path() / "plugins" / "kstsmplw.so").string();
    if (IsFile(p)) return p;
  }
  return {};
}

// Can be run again over an existing source folder, since each file is replaced. An empty `plugin`,
// as srv_FindSamplePlugin returns when it finds none, fails at the copy, after the scripts are
// written.
KstStatus srv_AddSampleProduct(const std::string& dir, const std::string& plugin, std::string* why) {
  const std::string src = dir + "/samples/" + SRV_SAMPLE_SOFTWARE_ID, files = src + "/InstallFiles";
  std::error_code ec;
  // A folder that exists already makes this return false without an error, so ec is what tells
  // failure.
  fs::create_directories(files, ec);
  if (ec) return (*why = "cannot make " + files, KST_E_FAIL);
  // The chain stops at the first failure. Without overwrite_existing the copy would fail on the
  // second run, when the plugin is already there.
  if (kst_failed(pfile_ReplaceAtomic(src + "/Install.pkg", kInstallPkg)) ||
      kst_failed(pfile_ReplaceAtomic(files + "/install.sh", kInstall)) ||
      kst_failed(pfile_ReplaceAtomic(files + "/uninstall.sh", kUninstall)) ||
      !fs::copy_file(plugin, files + "/kstsmplw.so", fs::copy_options::overwrite_existing, ec))
    return (*why = "cannot write the sample product in " + src, KST_E_FAIL);
  // The agent starts install.sh by its path, which needs the execute bit.
  for (const char* s : {"/install.sh", "/uninstall.sh"})
    fs::permissions(files + s, fs::perms(0755), ec);
  // Receives srv_PackageAdd's result, which this function has no use for.
  std::string stored;
  return srv_PackageAdd(dir, SRV_SAMPLE_SOFTWARE_ID, src, "", "", &stored, why);
}
