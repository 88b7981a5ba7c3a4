/*
 * Writes, copies and deletes the agent's registrations under HKLM for the installer. An
 * installation first reads the installed path to learn whether an older agent must go, then puts
 * kept plugin registrations back, and last records the new agent through setup_WriteAgentEntries.
 * The functions used for removal return nothing and let failures pass, while the writing side
 * reports the first one. A Software ID is checked before it is joined to a plugin root, since a
 * bad one would reach a different key. No state stays in memory between calls: the registry is
 * what they share.
 */
#include "tools/kstsetup/setup_agentreg.h"

#include <vector>

#include "common/text.h"
#include "platform/registry.h"
#include "tools/kstsetup/setup_platform.h"

namespace {

// Copies the values of one key, then calls itself for each subkey. It merges: values that exist
// only in the target stay. A failure stops the copy and leaves what was already written, so a
// caller must keep the source until true comes back.
bool CopyInto(const RegKey* from, const RegKey* to) {
  std::vector<RegValue> values;
  if (reg_ReadValues(from, &values) != KST_OK) return false;
  for (const RegValue& v : values)
    if (reg_SetValue(to, v.szName, v.nType, v.data.data(), static_cast<uint32_t>(v.data.size())) != KST_OK)
      return false;
  std::vector<std::wstring> names;
  if (reg_ReadSubKeyNames(from, &names) != KST_OK) return false;
  for (const std::wstring& n : names) {
    RegKey sub, dst;
    // The subkey is created before its content is copied, so one without values still appears in
    // the target.
    if (reg_OpenKey(from, n, &sub) != KST_OK || reg_CreateKey(to, n, &dst) != KST_OK) return false;
    if (!CopyInto(&sub, &dst)) return false;
  }
  return true;
}

// A file of the target directory as other programs read its path.
std::wstring In(const std::wstring& target, const std::string& file) {
  return setup_NativePath(target + L"/" + text_Utf8ToWide(file));
}

bool SetAndCheck(const RegKey* k, const wchar_t* name, const std::wstring& value) {
  return reg_SetString(k, name, value) == KST_OK;
}

}  // namespace

std::string setup_ReadInstalledPath() {
  RegKey k;
  std::wstring v;
  // No key, no value, an empty value and the mark left by setup_MarkNotInstalled all give the same
  // answer, on which setup_Work skips the removal step.
  if (reg_OpenKey(REG_HKLM, SETUP_AGENT_KEY, &k) != KST_OK || reg_GetString(&k, L"Installed Path", &v) != KST_OK ||
      v.empty() || v == SETUP_NOT_INSTALLED)
    return "";
  return setup_NormalPath(text_WideToUtf8(v));
}

void setup_MarkNotInstalled() {
  RegKey k;
  if (reg_CreateKey(REG_HKLM, SETUP_AGENT_KEY, &k) != KST_OK) return;
  kst_ignore(reg_SetString(&k, L"Installed Path", SETUP_NOT_INSTALLED), "removal reports no failures");
}

std::wstring setup_InstalledVersion(const std::wstring& softwareId) {
  if (!setup_IsUsableSoftwareId(softwareId)) return L"";
  RegKey k;
  std::wstring v;
  if (reg_OpenKey(REG_HKLM, std::wstring(SETUP_PLUGIN_ROOT) + L"\\" + softwareId, &k) != KST_OK ||
      reg_GetString(&k, L"Version", &v) != KST_OK)
    return L"";
  return v;
}

bool setup_IsUsableSoftwareId(const std::wstring& id) {
  // A backslash would turn the name into a path: with "A\B" a deletion would hit B below A instead
  // of one product's entry.
  return !id.empty() && id.size() < 260 && id.find(L'\\') == std::wstring::npos;
}

void setup_DeleteKeyTree(const std::wstring& path) {
  kst_ignore(reg_DeleteTree(REG_HKLM, path), "a missing key is what removal wants");
}

void setup_DeletePluginEntries(const std::wstring& softwareId) {
  // An empty name would mean the whole root.
  if (!setup_IsUsableSoftwareId(softwareId)) return;
  setup_DeleteKeyTree(std::wstring(SETUP_PLUGIN_ROOT) + L"\\" + softwareId);
  setup_DeleteKeyTree(std::wstring(SETUP_KEPT_PLUGIN_ROOT) + L"\\" + softwareId);
}

void setup_DeleteForwardingEntry() {
  RegKey k;
  if (reg_OpenKey(REG_HKLM, SETUP_FORWARDING_KEY, &k) != KST_OK) return;
  kst_ignore(reg_DeleteValue(&k, SETUP_FORWARDING_VALUE), "removal reports no failures");
}

bool setup_CopyKey(const std::wstring& from, const std::wstring& to) {
  RegKey src, dst;
  if (reg_OpenKey(REG_HKLM, from, &src) != KST_OK || reg_CreateKey(REG_HKLM, to, &dst) != KST_OK) return false;
  return CopyInto(&src, &dst);
}

void setup_RestoreKeptPlugins() {
  RegKey k;
  // This open only tests that kept registrations exist; setup_CopyKey opens the key again by its
  // path.
  if (reg_OpenKey(REG_HKLM, SETUP_KEPT_PLUGIN_ROOT, &k) != KST_OK) return;
  reg_CloseKey(&k);
  // The kept tree goes only after a complete copy. If the copy breaks off it stays, so a later run
  // can copy it again over the partial result.
  if (setup_CopyKey(SETUP_KEPT_PLUGIN_ROOT, SETUP_PLUGIN_ROOT)) setup_DeleteKeyTree(SETUP_KEPT_PLUGIN_ROOT);
}

bool setup_WriteAgentEntries(const SetupAgentEntries& e) {
  // Checked before the first write, so missing package data leaves the registry as it was.
  // Failures further down do not undo entries already written.
  if (e.szVersion.empty() || e.szLanguage.empty() || !setup_IsUsableSoftwareId(e.szSoftwareID)) return false;
  std::wstring target = text_Utf8ToWide(e.szTarget);
  {
    RegKey k;
    if (reg_CreateKey(REG_HKLM, SETUP_AGENT_KEY, &k) != KST_OK || !SetAndCheck(&k, L"Installed Path", setup_NativePath(target)) ||
        reg_FlushKey(&k) != KST_OK)
      return false;
  }
  {
    RegKey k;
    if (reg_CreateKey(REG_HKLM, std::wstring(SETUP_PLUGIN_ROOT) + L"\\" + e.szSoftwareID, &k) != KST_OK) return false;
    // The || chain stops at the first value that fails, and the flush comes only after all six are
    // set. The quotes in the uninstall command keep a target path with spaces together as one
    // program name.
    if (!SetAndCheck(&k, L"Plugin Path", In(target, setup_LibraryFile("kstself"))) ||
        !SetAndCheck(&k, L"Software ID", e.szSoftwareID) ||
        !SetAndCheck(&k, L"Uninstall Command", L"\"" + In(target, setup_ProgramFile("kstsetup")) + L"\" /remove") ||
        !SetAndCheck(&k, L"Product Name", e.szProductName) || !SetAndCheck(&k, L"Version", e.szVersion) ||
        !SetAndCheck(&k, L"Language", e.szLanguage) || reg_FlushKey(&k) != KST_OK)
      return false;
  }
  {
    RegKey k;
    if (reg_CreateKey(REG_HKLM, SETUP_FORWARDING_KEY, &k) != KST_OK ||
        !SetAndCheck(&k, SETUP_FORWARDING_VALUE, In(target, setup_LibraryFile("ksevtinf"))) ||
        reg_FlushKey(&k) != KST_OK)
      return false;
  }
  // No value is written here, so creating the key alone decides the result.
  RegKey tasks;
  return reg_CreateKey(REG_HKLM, std::wstring(SETUP_AGENT_KEY) + L"\\Tasks", &tasks) == KST_OK;
}
