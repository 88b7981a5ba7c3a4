// One run of the installer: the main flow (the installer's lock, the cleanup program, one
// mode, the reboot question, the exit code) and the worker's install steps.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/kstsetup/setup_cli.h"
#include "tools/kstsetup/setup_settings.h"
#include "tools/kstsetup/setup_ui.h"

// Exit codes.
constexpr int SETUP_EXIT_DONE = 0;
constexpr int SETUP_EXIT_NO_ADMIN = 1;
constexpr int SETUP_EXIT_COPY = 2;
constexpr int SETUP_EXIT_REGISTRY = 3;
constexpr int SETUP_EXIT_CREATE_SERVICE = 4;
constexpr int SETUP_EXIT_START_SERVICE = 5;
constexpr int SETUP_EXIT_DECLINED = 6;
constexpr int SETUP_EXIT_RUNNING = 7;
constexpr int SETUP_EXIT_NO_MUTEX = 8;
constexpr int SETUP_EXIT_BAD_COMMAND_LINE = 9;

// The installer's lock between its copies, in the runtime directory.
constexpr const char* SETUP_MUTEX = "KSTAgentInstMutex";

struct SetupRun {
  SetupSettings settings;
  SetupOptions options;
  std::string szInstallerDir;
  bool bNT = true;
  int nExitCode = SETUP_EXIT_DONE;
  bool bRebootNeeded = false;
  std::string szOldDir;  // where an older agent was removed
  SetupUi ui;
  // A text of the resource library by number; empty without it.
  std::function<std::wstring(uint32_t)> pfnText;
};

// The target directory: "installpath=" or the default.
std::string setup_TargetDir(const SetupRun& run);

// Step 2, the files: directories with their access lists, the package's files, Install.pkg,
// the server's key and site list, the data of an older agent directory. false on failure
// (exit code 2 set, error shown).
bool setup_InstallFiles(SetupRun& run);
// Step 3, the registration and start. Sets exit codes 3 to 5.
void setup_Register(SetupRun& run);
// The worker: the administrator test, step 1 (the older agent), the kept registrations,
// steps 2 and 3, each step marked through run.ui.
void setup_Work(SetupRun& run);

// True when /proc/self/cgroup's text puts this process in the agent's own unit: started by the
// service (its uninstall command), the installer would be ended together with the service it
// stops, so it first moves into a scope of its own.
bool setup_InAgentUnit(const std::string& cgroupText);
// The argument that marks the installer's second start inside its own scope (an argument the
// command line skips).
constexpr const char* SETUP_IN_SCOPE_ARG = "+in-own-scope";

// The whole program: argv as given; the exit code.
int setup_Main(const std::vector<std::string>& args);
