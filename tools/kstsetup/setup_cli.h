// The installer's command line: the options, the path variables of "installpath=", the
// password form, and the checks that keep outside text from becoming an unsafe path.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/kstsetup/setup_platform.h"

enum class SetupMode { None, Install, Remove };

struct SetupOptions {
  SetupMode mode = SetupMode::None;
  bool bInstallPath = false;
  std::string szInstallPath;  // expanded
  std::wstring szUser;
  std::wstring szDomain;
  std::wstring szPassword;    // decrypted; never logged
  std::string szModule;
  uint32_t nShowUi = 1;
  // Where the server's key and site list come from when the package does not carry them.
  std::string szServerKey;
  std::string szSiteInfo;
};

// Reads a registry value "name" of HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion"; empty
// when it cannot be read. Tests give their own.
using SetupRegReader = std::function<std::wstring(const std::wstring& name)>;

// Expands "<NAME>" variables (PROGRAM_FILES_DIR, PROGRAM_FILES_COMMON_DIR, SYSTEM_DRIVE) of an
// "installpath=" value. false for an unknown name. A result of 520 characters or more leaves
// the value as it was; a value without "<" is used unchanged.
bool setup_ExpandPathVariables(const std::string& value, const SetupRegReader& reg, std::string* out);

// setup_IsUsableTarget, the paths a target may have, is in tools/kstsetup/setup_platform.h.

// Parses argv[1..]; false when the command line is rejected (exit code 9).
bool setup_ParseCommandLine(const std::vector<std::string>& args, const SetupRegReader& reg,
                            SetupOptions* out);

// The default reader of the path variables' registry values.
SetupRegReader setup_MachineRegReader();
