// The agent's registry entries as the installer writes and removes them: the agent key with
// "Installed Path", the agent's entry in the plugin registry, the plugin registrations kept
// aside under the "TFU_SSK" key, and the event forwarding entry.
#pragma once
#include <string>

constexpr const wchar_t* SETUP_AGENT_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Agent";
constexpr const wchar_t* SETUP_PLUGIN_ROOT = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";
constexpr const wchar_t* SETUP_KEPT_PLUGIN_ROOT = L"SOFTWARE\\Quorvane\\Kestrane\\Application PluginsTFU_SSK";
constexpr const wchar_t* SETUP_FORWARDING_KEY = L"Software\\Quorvane\\HWN\\Shared Components\\Events\\Forwarding";
constexpr const wchar_t* SETUP_FORWARDING_VALUE = L"Kst Event Forwarding Program";
constexpr const wchar_t* SETUP_NOT_INSTALLED = L"N/A";

// "Installed Path"; empty when it is missing or "N/A" (no agent installed).
std::string setup_ReadInstalledPath();
// Sets "Installed Path" to "N/A", creating the agent key when needed.
void setup_MarkNotInstalled();
// "Version" of the product's plugin registry entry; empty when missing.
std::wstring setup_InstalledVersion(const std::wstring& softwareId);
// A Software ID usable as one subkey name: not empty, no "\", at most 259 characters.
bool setup_IsUsableSoftwareId(const std::wstring& id);
// Deletes the product's subkeys of the plugin registry and of the kept registrations.
void setup_DeletePluginEntries(const std::wstring& softwareId);
// Deletes "Kst Event Forwarding Program".
void setup_DeleteForwardingEntry();
// Copies the kept registrations into the plugin registry and, when that worked, deletes them.
void setup_RestoreKeptPlugins();
// Copies the subkeys (recursively) and values of HKLM\from to HKLM\to, creating it.
bool setup_CopyKey(const std::wstring& from, const std::wstring& to);
// Deletes a key of HKLM with everything below it.
void setup_DeleteKeyTree(const std::wstring& path);

struct SetupAgentEntries {
  std::string szTarget;
  std::wstring szSoftwareID;
  std::wstring szVersion;
  std::wstring szLanguage;
  std::wstring szProductName;
};
// Writes the agent key, the plugin registry entry (kstself as the agent's own plugin, the
// installer in remove mode as its uninstall command) and the forwarding entry, in that order,
// then the empty "Tasks" key. false at the first failure (a missing version or language is one).
bool setup_WriteAgentEntries(const SetupAgentEntries& e);
