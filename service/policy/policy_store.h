// The policy store: every policy part the server sent, one file each ("plcy%04x.ini" in the
// database's "Policy" folder), the server's list of the parts in force ("PPath.ini"), and the
// merged policy "Policy.ini" built from them, which every reader of policy values uses. The
// merged file is built under a temporary name and renamed into place, so a reader meets the
// previous whole file or the new whole file, never a half-built one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "libs/comn/lists.h"

constexpr uint32_t POLICY_ID_CHARS = 64;     // PolicyID and Version, terminator included
constexpr uint32_t POLICY_PART_NAMES = 2000; // "plcy0000.ini" .. "plcy07cf.ini"

// One stored part file; a node of PolicyPartList.
struct PolicyPart {
  qvLL2_Link link;  // owned by the list
  wchar_t szPolicyID[POLICY_ID_CHARS];
  wchar_t szPartPath[260];
  wchar_t szPartVersion[POLICY_ID_CHARS];
};

// Fills the list from the part files of the store. Always 0.
KstStatus policy_LoadStore();
// Rebuilds "Policy.ini" from the parts that "PPath.ini" lists. 0; the failing read's status
// (KST_E_NOT_FOUND without a part list; the merged file is then removed: no policy), or the
// expansion's or rename's.
KstStatus policy_BuildMerged();
// Takes the policy files of the unpacked package (<unpack>/Policy): new parts are stored,
// listed ones replaced or merged by their flag, unlisted ones removed. 0 when anything was
// stored, replaced or removed, else KST_E_FAIL.
KstStatus policy_ReceivePackage();
// Replaces or merges a stored part with an incoming one by its flag in the incoming "Path".
void policy_UpdatePart(PolicyPart* part, const std::wstring& incomingFile, const std::wstring& storedFile);
// The first free part file name of the store; KST_E_FAIL when all 2000 are taken.
KstStatus policy_NewPartFileName(std::wstring* out);
// Lays every section of source but "Policy" over target, key by key (a missing target becomes
// a copy of source). 0, or failure when the copy or the write fails.
KstStatus policy_MergeProfile(const std::wstring& target, const std::wstring& source);

// Takes every part out of the list and frees it.
void policy_EmptyStore();
// A copy of the stored parts (ID, path, version), for reports.
struct PolicyPartInfo {
  std::wstring szPolicyID, szPartPath, szPartVersion;
};
std::vector<PolicyPartInfo> policy_ListParts();
// Whether a PolicyID may be stored: 1 to 63 characters, none of the list's separators, no
// path separators or control characters.
bool policy_IsUsableID(const std::wstring& id);
