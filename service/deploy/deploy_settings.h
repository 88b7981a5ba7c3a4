// What every deployment step reads the same way: a product's settings in the merged policy,
// the family and version part of a Software ID, the product's package directory (only for a
// Software ID that stays one folder name), and the deployment events raised once per start.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

constexpr uint32_t DEPLOY_VALUE_CHARS = 260;    // policy strings, terminator included
constexpr uint32_t DEPLOY_VERSION_CHARS = 50;   // the agent's "Version"
constexpr int32_t DEPLOY_DEFAULT_RETRY_LIMIT = 3;

// The value of `key` in the product's section of the merged policy, at most room - 1
// characters; false when the file, section or key is missing (*out empty then).
bool deploy_PolicyString(const std::wstring& softwareId, const wchar_t* key, uint32_t room, std::wstring* out);
int32_t deploy_PolicyInt(const std::wstring& softwareId, const wchar_t* key, int32_t def);

// The first 8 characters (the family) and characters 9 to 12 (the version part); shorter IDs
// give what they have. Version parts compare as text, with case.
std::wstring deploy_Family(const std::wstring& softwareId);
std::wstring deploy_VersionPart(const std::wstring& softwareId);

// AgentDB/Data/<Software ID>. KST_E_INVALID_ARG (logged) for an ID that is not one plain
// folder name, so nothing outside the data folder is ever named by it.
KstStatus deploy_PackageDir(const std::wstring& softwareId, std::wstring* out);
// The package directory joined with a file name that must itself be one plain name; empty
// (logged) when either is refused.
std::wstring deploy_PackageFile(const std::wstring& softwareId, const std::wstring& name);
bool deploy_FileExists(const std::wstring& path);

// Raises the deployment event of `bit` (DEPLOY_EVENT_*) for the product unless its bit in
// "EventMask" is set already, then sets the bit. The text is message `nMessage` with its two
// "%ls" filled in order by first and second.
void deploy_RaiseEventOnce(const std::wstring& softwareId, uint32_t bit, int32_t nEventId, uint32_t nMessage,
                           const std::wstring& first, const std::wstring& second);
