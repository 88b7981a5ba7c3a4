// Removing a product the policy forces off the machine: its plugin record leaves PluginList, its
// "Uninstall Command" runs (split by the command-line rules, started without a shell), and the
// ended process goes to an installer watcher as a removal. The agent itself is never removed
// here: a forced removal that names it starts the agent's own removal notice instead.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/process.h"

// Longest removal command taken, in characters; a longer one is refused (logged), never cut.
constexpr size_t DEPLOY_COMMAND_CHARS = 259;

// Walks PluginList under its lock (re-entrant: this may run inside another walk of the same
// thread) and removes the first record of the product: log 0x3e, start its removal command,
// wait for it or for the service's stop event, hand it to a watcher, status 3. KST_OK, also
// when the command does not start (the record stays out of the list) or no record matched;
// KST_E_FAIL when the service began to stop during the wait.
KstStatus deploy_ForceUninstall(const std::wstring& softwareId);

// Logs 0x3e with the command and starts it: KST_E_INVALID_ARG (logged) for a command that is
// empty or longer than DEPLOY_COMMAND_CHARS, else pproc_Start's status.
KstStatus deploy_StartRemoval(const std::wstring& command, PProcess* out);
// Hands an ended or running removal to an installer watcher (deploy_Ctx().pfnStartWatcher).
void deploy_WatchRemoval(PProcess process, const std::wstring& softwareId, bool bRebootAfterRemoval);
