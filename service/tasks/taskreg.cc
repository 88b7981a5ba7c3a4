/*
 * Keeps each task's run times in the registry, in a subkey of TASKREG_KEY named by the TaskID,
 * which is read afresh from the task file. The savers create that subkey, write the time first and
 * then the name and version. The loaders only open it and compare the stored version with the
 * file's before reading a time, so a changed version makes a load fail until a save stamps the new
 * one. Cleanup goes by one task file or, in the purge, by a list of IDs.
 */
#include "service/tasks/taskreg.h"

#include <string>

#include "common/text.h"
#include "platform/registry.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_schedule.h"

namespace {

constexpr uint32_t kIdChars = 64;
constexpr uint32_t kTextChars = 63;  // the two text values keep at most this many characters

// Limits the caller's value name to the two times, so the save and load by name cannot touch
// Taskname or TaskVersion in the same subkey. LastRun is refused here too, as it has its own pair
// of functions.
bool is_time_name(const wchar_t* name) {
  return name && (text_EqualNoCase(name, L"NTTR") || text_EqualNoCase(name, L"LTTR"));
}

// The text stored without its terminating zero (2 bytes per character).
KstStatus set_text(const RegKey* key, const wchar_t* name, const std::wstring& text) {
  std::string bytes = reg_EncodeSz(text.substr(0, kTextChars));
  // "1" encodes to 4 bytes, of which 2 are stored; an empty text leaves 0 bytes.
  bytes.resize(bytes.size() - 2);
  return reg_SetValue(key, name, REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

KstStatus taskreg_SaveTime(int64_t time, const std::wstring& taskFile, const wchar_t* valueName,
                           bool bFinished) {
  // Having nothing to store counts as success. Returning before the registry is opened also keeps
  // a finished schedule from getting its deleted subkey back.
  if (time == TASK_NO_RUN || bFinished) return KST_OK;
  std::wstring id, version, name;
  if (kst_failed(taskini_Text(taskFile, L"Task", L"TaskID", kIdChars, L"", &id)) ||
      kst_failed(taskini_Text(taskFile, L"Task", L"Version", kIdChars, L"", &version)) ||
      kst_failed(taskini_Text(taskFile, L"Task", L"TaskName", kIdChars, L"", &name)) || id.empty())
    return KST_E_SCHED_FAIL;
  RegKey root, sub;
  if (kst_failed(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root)) ||
      kst_failed(reg_CreateKey(&root, id, &sub)))
    return KST_E_SCHED_FAIL;
  // The value is a DWORD, so a time outside 0 to 4294967295 is refused rather than cut short by
  // the cast.
  if (!is_time_name(valueName) || time < 0 || time > 0xFFFFFFFFll) return KST_E_SCHED_FAIL;
  if (kst_failed(reg_SetDword(&sub, valueName, static_cast<uint32_t>(time)))) return KST_E_SCHED_FAIL;
  kst_ignore(set_text(&sub, L"Taskname", name), "the time is what matters");
  kst_ignore(set_text(&sub, L"TaskVersion", version), "a missing version only voids the time");
  return KST_OK;
}

KstStatus taskreg_LoadTime(int64_t* time, const std::wstring& taskFile, const wchar_t* valueName) {
  if (!time) return KST_E_SCHED_FAIL;
  *time = 0;
  // From here on a failure leaves 0 in *time, but a stored 0 gives the same number, so the status
  // tells them apart.
  std::wstring id, version;
  if (kst_failed(taskini_Text(taskFile, L"Task", L"TaskID", kIdChars, L"", &id)) ||
      kst_failed(taskini_Text(taskFile, L"Task", L"Version", kIdChars, L"", &version)) || id.empty())
    return KST_E_SCHED_FAIL;
  RegKey root, sub;
  if (kst_failed(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root)) || kst_failed(reg_OpenKey(&root, id, &sub)))
    return KST_E_SCHED_FAIL;
  std::wstring stored;
  // If the file moved from version 1 to 2, the load ends here, before the old time is read.
  if (kst_failed(reg_GetString(&sub, L"TaskVersion", &stored, 128)) ||
      !text_EqualNoCase(stored, version))
    return KST_E_SCHED_FAIL;
  if (!is_time_name(valueName)) return KST_E_SCHED_FAIL;
  uint32_t v = 0;
  // Read as unsigned and then widened: a stored 0x80000000 comes back as 2147483648, not as a
  // negative time.
  if (kst_failed(reg_GetDword(&sub, valueName, &v))) return KST_E_SCHED_FAIL;
  *time = static_cast<int64_t>(v);
  return KST_OK;
}

KstStatus taskreg_SaveLastRun(int64_t time, const std::wstring& taskFile) {
  std::wstring id, version, name;
  // The range check sits with the file reads, so a bad time is refused before a subkey is created.
  if (kst_failed(taskini_Text(taskFile, L"Task", L"TaskID", kIdChars, L"", &id)) || id.empty() ||
      kst_failed(taskini_Text(taskFile, L"Task", L"Version", kIdChars, L"", &version)) ||
      kst_failed(taskini_Text(taskFile, L"Task", L"TaskName", kIdChars, L"", &name)) || time < 0 ||
      time > 0xFFFFFFFFll)
    return KST_E_SCHED_FAIL;
  RegKey root, sub;
  if (kst_failed(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root)) || kst_failed(reg_CreateKey(&root, id, &sub)) ||
      kst_failed(reg_SetDword(&sub, L"LastRun", static_cast<uint32_t>(time))))
    return KST_E_SCHED_FAIL;
  kst_ignore(set_text(&sub, L"Taskname", name), "the time is what matters");
  kst_ignore(set_text(&sub, L"TaskVersion", version), "a missing version only voids the time");
  return KST_OK;
}

int64_t taskreg_LoadLastRun(const std::wstring& taskFile) {
  std::wstring id, version, stored;
  RegKey root, sub;
  uint32_t v = 0;
  // The chain stops at its first failure; the caller cannot tell a missing run from another
  // version or an unreadable key.
  if (kst_failed(taskini_Text(taskFile, L"Task", L"TaskID", kIdChars, L"", &id)) || id.empty() ||
      kst_failed(taskini_Text(taskFile, L"Task", L"Version", kIdChars, L"", &version)) ||
      kst_failed(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root)) || kst_failed(reg_OpenKey(&root, id, &sub)) ||
      kst_failed(reg_GetString(&sub, L"TaskVersion", &stored, 128)) || !text_EqualNoCase(stored, version) ||
      kst_failed(reg_GetDword(&sub, L"LastRun", &v)))
    return 0;
  return static_cast<int64_t>(v);
}

KstStatus taskreg_DeleteTask(const std::wstring& taskFile) {
  std::wstring id;
  if (kst_failed(taskini_Text(taskFile, L"Task", L"TaskID", TASK_TEXT_CHARS, L"", &id)) || id.empty())
    return KST_OK;
  RegKey root;
  if (kst_succeeded(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root)))
    kst_ignore(reg_DeleteTree(&root, id), "a subkey that is gone already is what we want");
  return KST_OK;
}

KstStatus taskreg_Purge(const std::vector<std::wstring>& loadedTaskIds) {
  RegKey root;
  if (kst_failed(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root))) return KST_OK;
  // One snapshot of the names first, so deleting does not shift an enumeration by index.
  std::vector<std::wstring> names;
  if (kst_failed(reg_ReadSubKeyNames(&root, &names))) return KST_OK;
  // With subkeys A, B and C and loaded IDs A and C, only B goes. An empty list removes them all,
  // so the caller must pass the complete set.
  for (const std::wstring& n : names) {
    bool loaded = false;
    for (const std::wstring& id : loadedTaskIds) loaded = loaded || id == n;
    if (!loaded) kst_ignore(reg_DeleteTree(&root, n), "purged again after the next reload");
  }
  return KST_OK;
}
