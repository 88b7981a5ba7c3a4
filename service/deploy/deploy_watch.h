// The record handed to an installer watcher: the installer or removal process and what its end
// means. Allocated by whoever starts the process, freed by the watcher.
#pragma once
#include <cstdint>
#include <string>

#include "platform/process.h"

struct InstallWatch {
  PProcess hProcess;            // the watcher closes it
  std::wstring szSoftwareID;    // the product
  std::wstring szLanguageCode;  // the package's language code; empty for a removal
  int32_t bInstall = 0;         // 1: an installation, 0: a removal
  int32_t bRebootAfterRemoval = 0;  // a removal: offer a reboot even when it succeeded
};

#include <memory>

// The watcher's whole run, on the calling thread: waits for the process or the service's stop
// event, then records the outcome (history, plugin list, event 2201) and offers a reboot
// that the exit code asks for. The record is freed at the end.
void deploy_WatchInstaller(std::unique_ptr<InstallWatch> watch);
// Starts deploy_WatchInstaller on a thread of its own. Without a thread the process is left
// running unwatched (its product stays in status 2 until the next start of the service).
void deploy_StartWatcher(std::unique_ptr<InstallWatch> watch);
// Joins the watcher threads that end within timeoutMs in all (the stop event ends every wait);
// true when none is left running. For the service's shut-down and for tests.
bool deploy_JoinWatchers(uint32_t timeoutMs);
