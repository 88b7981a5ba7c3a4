// One running copy of a program per runtime directory: an exclusive flock on
// "<runtime dir>/<name>.instance", taken at the program's entry and held until the process
// ends. The file is mode 0600 in a directory only the service's account can write, so no
// other account can open it to take the lock first. The descriptor is closed on exec, so a
// program the agent starts never keeps the lock after the agent ended.
#pragma once
#include <memory>
#include <string>

#include "common/status.h"
#include "platform/runtime_dir.h"

struct PInstanceLock;  // opaque; defined by the backend
struct PInstanceLockReleaser {
  void operator()(PInstanceLock* l) const;
};
using PInstanceLockPtr = std::unique_ptr<PInstanceLock, PInstanceLockReleaser>;

// Takes the lock of `name` (prt_IsValidObjectName) without waiting. KST_OK with *out owning
// it; KST_E_BUSY when another process holds it; KST_E_ACCESS_DENIED or KST_E_FAIL when the
// runtime directory or the file cannot be made or opened. *out is null on failure.
// scope: whose runtime directory (platform/runtime_dir.h); a program of the desktop user takes
// one lock per user session in the user's own folder.
KstStatus pinst_Acquire(const std::string& name, PInstanceLockPtr* out,
                        PrtScope scope = PrtScope::Agent);
