// What differs between the systems the installer runs on: which paths it may create, fill and
// delete, the places the path variables stand for, the agent's file names, the form a path
// takes where other programs read it (the registry), and the default places of its settings.
// setup_platform_posix.cc and win32/setup_platform_win32.cc; the rest of the installer is
// the same on both.
#pragma once
#include <string>
#include <vector>

struct SetupSettings;

// A target directory the installer may create, fill and later delete: absolute (POSIX: from
// "/"; Windows: a drive letter, ":" and "/"), without "." or ".." components, control
// characters, quotes or backslashes, and not the root.
bool setup_IsUsableTarget(const std::string& path);
// A path as given (a command line, the registry) in the installer's form: Windows turns "\"
// into "/"; POSIX leaves it as it is.
std::string setup_NormalPath(const std::string& path);
// The path in the form other programs read it: Windows "\" separators; POSIX unchanged.
std::wstring setup_NativePath(const std::wstring& path);
// Where a path variable stands when the machine names no folder for it: "PROGRAM_FILES_DIR",
// "PROGRAM_FILES_COMMON_DIR", and "SYSTEM_DRIVE" (always this value).
std::string setup_PathVariableDefault(const std::string& name);
// The file name of one of the agent's programs ("kstsvc": "kstsvc" or "kstsvc.exe") and of one
// of its libraries ("kstself": "kstself.so" or "kstself.dll").
std::string setup_ProgramFile(const std::string& name);
std::string setup_LibraryFile(const std::string& name);
// The settings' defaults on this system (before the environment is read).
void setup_SystemDefaults(SetupSettings* s);
// Started by the agent's service (its uninstall command), the installer would end with the
// service it stops where the service manager ends a service's whole process group (systemd's
// unit): there it runs itself again outside the unit and gives that run's exit code (true).
// false: go on here (always on Windows, whose service manager ends only the service's process).
bool setup_RelaunchOutsideTheAgent(const std::vector<std::string>& args, int* code);
