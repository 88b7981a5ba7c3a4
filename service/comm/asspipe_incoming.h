// The pipe's callback and the handling of the server's packages: which packages are accepted
// (the types the package table accepts unasked, the others only as the answer to a pending
// request of this run), and for each type what is unpacked where and which component takes
// over. Everything here runs on the pipe's threads while an exchange (or a wake-up) is being
// handled. Handlers follow the rule of AsspipeHandler (asspipe_packages.h).
#pragma once
#include <cstdint>

#include "common/status.h"
#include "libs/spipe/package.h"

// The callback given to the pipe (option 4); see the message table of libs/spipe/spipe.h.
int32_t asspipe_Callback(void* context, uint32_t message, uintptr_t reserved, uintptr_t data);

// The answer to the pipe for one server package: 0 when it was taken; KST_E_FAIL when it is
// refused (no type, no matching request, or unusable); KST_SP_E_NOT_TAKEN when its local
// handling failed, so that the pipe leaves it unacknowledged and it comes again (a pending
// request it answered stays pending for that).
KstStatus asspipe_OnPackageVerified(void* context, SpkgPackage* package);

// "RequestProps": the property reports answer the server's version.
KstStatus asspipe_OnRequestProps(void* context, SpkgPackage* package);
// "RequestPublicKey": the agent's public key goes to the head of the queue again.
KstStatus asspipe_OnRequestPublicKey(void* context, SpkgPackage* package);
// "PackageResponse" and "AgentUninstResponse": deployment takes over.
KstStatus asspipe_OnPackageResponse(void* context, SpkgPackage* package);
KstStatus asspipe_OnAgentUninstResponse(void* context, SpkgPackage* package);

// "PropsResponse": unpacked into AgUnpack (emptied first); a new site file, event filter,
// tasks and policies are taken over. The result of its last step.
KstStatus asspipe_OnPropsResponse(void* context, SpkgPackage* package);
// The two product responses unpack into AgentDB/Data/<Software ID>. 0 or a failure.
KstStatus asspipe_OnLegacyPreinstallResponse(void* context, SpkgPackage* package);
KstStatus asspipe_OnPluginDownloadResponse(void* context, SpkgPackage* package);
// "AgentPing": brings the next contact forward by the server's random range. A ping without
// "AgentPingRandInterval" changes nothing and is refused (KST_E_INVALID_ARG).
KstStatus asspipe_OnAgentPing(void* context, SpkgPackage* package);

// Reads a text item of at most KST_MAX_PATH - 1 characters. KST_OK or the read's failure.
KstStatus asspipe_GetInfo(const SpkgPackage* package, const wchar_t* name, std::wstring* out);
