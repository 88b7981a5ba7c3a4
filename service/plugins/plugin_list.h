// The registry of product plugins and the in-memory PluginList built from it: the full load at
// start-up and after a deployment, the probe of each library, the load and unload requests of
// other programs, the unregistering of products that are gone, and the conflicts the merged
// policy names. Every walk holds the list's lock from its first node to its last; the property
// lock, where taken, is taken before it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"
#include "platform/registry.h"
#include "service/plugins/plugin_record.h"

struct PDylib;

// The process-wide list; null before plugin_CreateList and after plugin_FreeList.
qvSLL2 plugin_List();

// Creates the list and loads it. KST_E_FAIL only when the list cannot be made: a registry
// without the plugin root key gives an empty list (logged).
KstStatus plugin_CreateList();
// Rebuilds the list from the registry: KST_OK when the root key opened (a root without
// subkeys leaves the list as it was), KST_E_FAIL otherwise (the list is unchanged).
KstStatus plugin_LoadList();
// Fills rec from an open subkey: KST_OK when the three needed values were read and every
// path-like value is sound, else KST_E_FAIL (rec partly filled). *why (optional) names the
// reason of a refusal, for the log and kstctl.
KstStatus plugin_ReadRecord(const RegKey* subkey, PluginRecord* rec, std::wstring* why = nullptr);
// Loads the library once: unregisters a product whose file is missing, asks whether the
// product is installed and which interface it speaks.
void plugin_ProbeInterface(PluginRecord* rec);
// 1 when installed (also when the library does not say), 0 when the library says it is not
// (the product is then unregistered and rec marked) or an argument is missing.
int32_t plugin_IsInstalled(PluginRecord* rec, const PDylib* lib);
// Removes the product's registry entry and deletes its plugin library file. KST_OK when the
// root key opened (also when no entry matched), else KST_E_FAIL.
KstStatus plugin_Unregister(const std::wstring& softwareId);
// Reads "Platforms" and "Conflicts" for every record that has no platforms yet.
void plugin_RefreshConflicts();
// Takes every record out and frees it.
void plugin_EmptyList();
// Empties and releases the list; nothing when it was never made.
void plugin_FreeList();

// The load request (message 11): the record of that product is replaced by one read anew from
// the registry and probed at once. True when the new record is in the list.
bool plugin_LoadRequest(const std::wstring& softwareId);
// The unload request (message 12): true when a record of that product was found and freed.
bool plugin_UnloadRequest(const std::wstring& softwareId);

// "Conflicts" parsed into rec: pieces between "|", empty ones skipped, at most 20 kept.
void plugin_ParseConflicts(const std::wstring& value, PluginRecord* rec);
// The language code of a language name: the five known names by table, any other name
// itself, cut to the code field.
std::wstring plugin_LanguageCode(const std::wstring& language);

// The version of the agent's own plugin entry, as the last load found it (at most 23
// characters); empty when the agent's entry was not read.
std::wstring AgentPluginVersion();

// Runs fn on every record, under the list's lock. fn returns true to take the record out and
// free it.
void plugin_Walk(const std::function<bool(PluginRecord*)>& fn);
// Runs fn on the first record whose Software ID equals id (without case), under the list's
// lock; false when there is none.
bool plugin_WithRecord(const std::wstring& softwareId, const std::function<void(PluginRecord*)>& fn);
