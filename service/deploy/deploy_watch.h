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
