// What the server keeps of a verified agent package once it has handled it, so that its disk
// use does not grow with the number of exchanges: a count per agent and type always; the
// event files of "Event" packages in the store (for listing events); nothing more for the
// packages the server handles itself (polls, "PropsVersion", property reports and
// "AgentPubKey", whose result is the agent's property copy and key file). A package of any
// other type, which nothing here handles yet, is filed as it came under
// DIR/agents/<guid>/received/<time>-<tag>-<type>/ (files/ and info.ini).
#pragma once
#include <string>

#include "common/status.h"
#include "libs/spipe/package.h"
#include "server/store.h"

// KST_OK when kept; a failure means the package could not be stored (the exchange refuses it).
KstStatus srv_KeepReceived(const std::string& dir, SrvStore* store, const std::string& guid,
                           const std::string& type, const SpkgPackage* package, int64_t now);
