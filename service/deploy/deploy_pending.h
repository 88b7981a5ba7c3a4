// The pass's list of package requests still to send (PendingInstall), and the conflict rules
// that decide which entries stay on it. The list belongs to one pass: made at its start,
// released at its end, on the main loop thread.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"
#include "libs/comn/lists.h"

constexpr int32_t DEPLOY_MAX_CONFLICTS = 20;
constexpr uint32_t DEPLOY_ID_CHARS = 260;

struct PendingInstall {
  qvLL2_Link link;  // owned by the list
  wchar_t szSoftwareID[DEPLOY_ID_CHARS];
  int32_t bLegacy;
  wchar_t szLegacyPreinstall[DEPLOY_ID_CHARS];  // the detection library, only when bLegacy
  int32_t nConflicts;
  wchar_t aszConflicts[DEPLOY_MAX_CONFLICTS][DEPLOY_ID_CHARS];
};

// Makes an empty list; KST_E_FAIL without memory.
KstStatus deploy_CreatePending(qvSLL2* list);
// Frees every entry still on the list and the list itself; a null list is ignored.
void deploy_FreePending(qvSLL2 list);

// Adds the product to the list unless an entry of its family with a version part not below
// its own is there, or an entry names its family among its conflicts with a greater version
// part; first removes the entries that the product's "Conflicts" or its own family supersede.
// KST_OK when the "Conflicts" read succeeded or an entry was added, else KST_E_NOT_FOUND.
// A product with more than 20 conflicts keeps the first 20 (the rest are logged and dropped).
KstStatus deploy_AddPending(qvSLL2 list, const std::wstring& softwareId, bool bLegacy,
                            const std::wstring& legacyPreinstall);
