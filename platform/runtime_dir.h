// The runtime directory: where every named object of the agent (named mutexes, named
// semaphores and events, endpoints) keeps its files. Default /run/kstagent; the environment
// variable KST_RUNTIME_DIR points it elsewhere (tests use a temporary directory).
// Any thread may call; the variable is read on every call, so a change takes effect at once.
#pragma once
#include <string>

#include "common/status.h"

// The directory, created (with its parents, leaf mode 0755) when missing. On failure *out is
// left unchanged: KST_E_ACCESS_DENIED when it may not be created, KST_E_FAIL otherwise.
KstStatus prt_GetRuntimeDir(std::string* out);
// The same directory for callers that only look (status readers, clients): never created;
// KST_E_NOT_FOUND when it does not exist (then *out holds the path, for messages).
KstStatus prt_FindRuntimeDir(std::string* out);

// Whose named objects a call means: the agent's (the directory above) or those of a program
// that runs as the desktop user (the tray program), which live in that user's own folder:
// KST_USER_RUNTIME_DIR when set, else "$XDG_RUNTIME_DIR/kstagent" (leaf mode 0700), else, for
// root only, the agent's directory. KST_E_NOT_FOUND when another account has no such folder.
enum class PrtScope { Agent, User };
// The directory of `scope`, created when missing; failures as prt_GetRuntimeDir.
KstStatus prt_GetScopeDir(PrtScope scope, std::string* out);

// A name that other processes see (mutex, semaphore, event, endpoint class) is usable as a
// file name part: 1..200 bytes, no "/" or NUL, not starting with ".".
bool prt_IsValidObjectName(const std::string& name);
