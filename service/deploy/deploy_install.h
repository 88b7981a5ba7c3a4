// Installing a product from its package directory (AgentDB/Data/<Software ID>): the package's
// description "Install.pkg", the installer's command line, the generic installer started
// without a shell and handed to a watcher, the preinstall library, and the server's
// "PackageResponse" that brings a package.
#pragma once
#include <string>

#include "common/status.h"

struct SpkgPackage;

// Longest installer command line, in characters.
constexpr size_t DEPLOY_MAX_COMMAND_LINE = 1095;

// Section "Install" of "Install.pkg"; a missing "Type" or "Command" reads as empty.
struct InstallPkg {
  std::wstring szType;           // "Generic" or "Preinstall", any case
  std::wstring szCommand;        // program file name inside "InstallFiles", blank, arguments
  std::wstring szLanguage;       // "0409" when missing
  std::wstring szPreinstallDLL;  // file name of the preinstall library in the package folder
};
InstallPkg deploy_ReadInstallPkg(const std::wstring& installPkgPath);

// True when `path` is a relative path ("/" or "\" between parts) whose every part is a plain
// name: it stays inside the folder it is joined to. No quote either (it is quoted in a
// command line).
bool deploy_IsSafeRelativePath(const std::wstring& path);

// The installer's command line: the program's path in quotes, then " " and the policy's
// "InstallCommandline" when that is not empty, then " " and the package's own arguments (the
// blank also when they are empty). KST_E_INVALID_ARG when it would be longer than
// DEPLOY_MAX_COMMAND_LINE: it is never cut.
KstStatus deploy_BuildInstallCommandLine(const std::wstring& programPath,
                                         const std::wstring& installCommandline,
                                         const std::wstring& arguments, std::wstring* out);

// Event 2201 for the product once per start of the service ("EventMask" bit 0x01), and status
// 4 (failed).
void deploy_MarkInstallFailed(const std::wstring& softwareId);

// Installs the product from its package folder as its "Install.pkg" says. 0, or KST_E_FAIL
// (also for a refused name or command line).
KstStatus deploy_InstallPackage(const std::wstring& softwareId);

// A "PackageResponse": its "SoftwareID" names the product; the package is unpacked into the
// product's package folder (emptied first) and installed. While an installer of the product
// runs nothing is unpacked or installed.
KstStatus deploy_OnPackageResponse(SpkgPackage* package);
