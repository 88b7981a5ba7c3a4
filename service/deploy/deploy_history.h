// The deployment history file ("history.log" in the agent directory): one section per Software
// ID with the product's deployment state. For now the key the enforcement cycle writes.
#pragma once
#include <string>

#include "common/status.h"

// Writes the current local time stamp as "LastestPolicyEnforcement" of the product, then
// flushes the file.
KstStatus deploy_SetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId);
// The stored time stamp; empty when there is none.
std::wstring deploy_GetLastPolicyEnforcement(const std::wstring& historyFile, const std::wstring& softwareId);
