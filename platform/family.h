// Which Windows family the agent behaves as: the NT family runs the agent as a service, the
// 95 family as a plain program started at logon. NT when a systemd service manager runs;
// the setting KST_FAMILY=nt or KST_FAMILY=9x forces one. Any thread may call.
#pragma once
#include <string_view>

// True for the NT family. Reads the setting and the machine on every call (both cheap).
bool family_IsNT();

// The decision itself, for tests: `setting` is KST_FAMILY's value (null when unset), compared
// without case; any other value is ignored. `bServiceManager` tells whether
// /run/systemd/system exists.
bool family_Decide(const char* setting, bool bServiceManager);
