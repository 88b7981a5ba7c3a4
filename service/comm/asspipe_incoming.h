// The pipe's callback and the handling of the server's packages: which packages are accepted
// (four types always, the others only as the answer to a pending request of this run), and
// for each type what is unpacked where and which component takes over. Everything here runs
// on the pipe's threads while an exchange (or a wake-up) is being handled.
#pragma once
#include <cstdint>

#include "common/status.h"
#include "libs/spipe/package.h"

// The callback given to the pipe (option 4); see the message table of libs/spipe/spipe.h.
int32_t asspipe_Callback(void* context, uint32_t message, uintptr_t reserved, uintptr_t data);

// 0 when the package is accepted (whatever its handler then gives), KST_E_FAIL when refused.
KstStatus asspipe_OnPackageVerified(void* context, SpkgPackage* package);

// "PropsResponse": unpacked into AgUnpack (emptied first); a new site file, event filter,
// tasks and policies are taken over. The result of its last step.
KstStatus asspipe_OnPropsResponse(void* context, SpkgPackage* package);
// The two product responses unpack into AgentDB/Data/<Software ID>. 0 or a failure.
KstStatus asspipe_OnLegacyPreinstallResponse(void* context, SpkgPackage* package);
KstStatus asspipe_OnPluginDownloadResponse(void* context, SpkgPackage* package);
// "AgentPing": brings the next contact forward by the server's random range. The result of
// reading "AgentPingRandInterval".
KstStatus asspipe_OnAgentPing(SpkgPackage* package);

// Reads a text item of at most KST_MAX_PATH - 1 characters. KST_OK or the read's failure.
KstStatus asspipe_GetInfo(const SpkgPackage* package, const wchar_t* name, std::wstring* out);
