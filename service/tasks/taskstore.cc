/*
 * Keeps task parts and the task files assembled from them in step with two in-memory lists. A load
 * fills the lists from the task directory. A merge drops the parts that the incoming Path no
 * longer mentions, stores the incoming ones and marks their tasks through bRebuild. A build then
 * folds the parts of each marked task together in Path order, reading the TPath.ini that the merge
 * copied, so the merge has to come first. The lists own their entries, and a walk started with
 * qvSLL2_XGetHead ends with qvSLL2_LockRelease, even when it found nothing.
 */
#include "service/tasks/taskstore.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/file.h"
#include "service/plugins/pathvar.h"
#include "service/store/store_ini.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/tasks_context.h"

namespace {

constexpr const wchar_t* kPathFile = L"TPath.ini";
constexpr uint32_t kPathRoom = 15360;     // "Path" when merging and building
constexpr uint32_t kModeRoom = 4096;      // "Path" when looking up an apply mode
constexpr size_t kMaxPartsPerTask = 50;
constexpr size_t kPartListChars = 1023;   // one task's assembled part list

std::string u8(const std::wstring& w) { return text_WideToUtf8(w); }

// The context holds a pointer to each list pointer, and either level can be null, so callers test
// the result before walking.
qvSLL2 parts() { return tasks_Ctx().ppTaskPartList ? *tasks_Ctx().ppTaskPartList : nullptr; }
qvSLL2 files() { return tasks_Ctx().ppTaskFileList ? *tasks_Ctx().ppTaskFileList : nullptr; }

TaskFileEntry* new_entry(const std::wstring& path, const std::wstring& id, const std::wstring& version) {
  // Raw storage that has to go back through free_entry. The zero fill also leaves bRebuild at 0,
  // so a new entry starts unmarked.
  auto* e = static_cast<TaskFileEntry*>(::operator new(sizeof(TaskFileEntry), std::nothrow));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof *e);
  text_CopyBounded(e->szPath, TASKSTORE_PATH_CHARS, path);
  text_CopyBounded(e->szTaskID, TASKSTORE_ID_CHARS, id);
  text_CopyBounded(e->szVersion, TASKSTORE_VERSION_CHARS, version);
  return e;
}
void free_entry(TaskFileEntry* e) { ::operator delete(e); }

TaskFileEntry* entry_from_file(const std::wstring& path) {
  std::wstring id, version;
  kst_ignore(taskini_Text(path, L"Task", L"TaskID", TASKSTORE_ID_CHARS, L"", &id), "a part without ID keeps an entry");
  kst_ignore(taskini_Text(path, L"Task", L"Version", TASKSTORE_VERSION_CHARS, L"", &version), "no version reads as empty");
  return new_entry(path, id, version);
}

// The names of the files of dir matching the wildcard, directories left out.
std::vector<std::wstring> list_dir(const std::wstring& dir, const char* wildcard) {
  std::vector<std::wstring> out;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(u8(dir) + "/" + wildcard, &raw, &fd))) return out;
  PFileFindPtr find(raw);
  // The first match already sits in fd after pfile_FindFirst, hence the test at the end. Names are
  // gathered before the caller acts, so files it adds or deletes do not disturb the search.
  do {
    if (!(fd.nAttributes & PFILE_ATTR_DIRECTORY)) out.push_back(text_Utf8ToWide(fd.szName));
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  return out;
}

// FF FE is the UTF-16 little-endian byte order mark. An unreadable file, or one shorter than two
// bytes, counts as having none.
bool has_bom(const std::wstring& file) {
  std::string data;
  return kst_succeeded(pfile_ReadAll(u8(file), &data)) && data.size() >= 2 &&
         static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE;
}

void to_ansi(const std::wstring& file) {
  if (has_bom(file)) kst_ignore(profile_UnicodeToAnsi(file, file), "the profile engine reads both forms");
}

// Takes over e: it goes into the list, or is freed when there is no list. A null e, from a failed
// allocation, is ignored.
void append(qvSLL2 list, TaskFileEntry* e) {
  if (list && e) qvSLL2_XInsertTail(list, e);
  else if (e) free_entry(e);
}

// Removes the TaskFileList entry of that task ID (compared with case) and its task file.
void remove_task_file(const std::wstring& taskId) {
  qvSLL2 list = files();
  if (!list) return;
  auto* e = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(list, 1, 1));
  while (e) {
    // The successor is fetched first because e may be unlinked and freed below.
    auto* next = static_cast<TaskFileEntry*>(qvLL2_XGetNext(e));
    if (taskId == e->szTaskID) {
      kst_ignore(pfile_Delete(u8(e->szPath)), "a missing task file is what we want");
      qvLL2_XRemove(e);
      free_entry(e);
      break;
    }
    e = next;
  }
  qvSLL2_LockRelease(list);
}

}  // namespace

std::wstring taskstore_TaskIdOf(const std::wstring& id) {
  // "::12AB:main" gives b = 2 and the next colon at 6, so four characters, "12AB", are taken.
  // Without a later colon, find returns npos and substr runs to the end of the text. An empty ID
  // or one made of colons alone gives an empty result.
  size_t b = id.find_first_not_of(L':');
  if (b == std::wstring::npos) return {};
  return id.substr(b, id.find(L':', b) - b);
}

bool taskstore_IsSafeId(const std::wstring& id) {
  if (id.empty() || id.size() >= TASKSTORE_ID_CHARS || id[0] == L'.') return false;
  // The ranges are spelled out so that the locale has no say. Neither slash is among them, so an
  // accepted ID stays a single path component.
  for (wchar_t c : id)
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
          c == L'-' || c == L'_' || c == L'.'))
      return false;
  return true;
}

std::wstring taskstore_TaskFilePath(const std::wstring& taskId) {
  // "12AB" becomes "000012AB.tsk", and "ABCDEFGHI" is cut to "ABCDEFGH.tsk".
  std::wstring name = taskId.substr(0, 8);
  if (name.size() < 8) name.insert(0, 8 - name.size(), L'0');
  return tasks_TaskDir() + L"/" + name + L".tsk";
}

KstStatus taskstore_Load() {
  const std::wstring dir = tasks_TaskDir();
  if (!pfile_IsDirectory(u8(dir)) && kst_failed(pfile_CreateDirs(u8(dir)))) return KST_E_FAIL;
  // The wildcard also matches the path file, which is no part. Entries are appended without a look
  // at what the list holds, so loading again needs taskstore_EmptyLists first.
  for (const std::wstring& name : list_dir(dir, "*.ini"))
    if (name != kPathFile) append(parts(), entry_from_file(dir + L"/" + name));
  for (const std::wstring& name : list_dir(dir, "*.tsk"))
    append(files(), entry_from_file(dir + L"/" + name));
  return KST_OK;
}

// Sets bRebuild on the task that owns this part, which is how a merge tells the build what to do.
// A task not yet listed gets an entry whose file the build creates later.
KstStatus taskstore_MarkTask(const TaskFileEntry* part) {
  const std::wstring taskId = taskstore_TaskIdOf(part->szTaskID);
  qvSLL2 list = files();
  if (taskId.empty() || !list) return KST_E_FAIL;
  if (!taskstore_IsSafeId(taskId)) {
    tasks_Ctx().pfnLog(L"A task part with the unusable task ID \"" + taskId + L"\" is ignored.");
    return KST_E_FAIL;
  }
  auto* e = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(list, 1, 1));
  for (; e; e = static_cast<TaskFileEntry*>(qvLL2_XGetNext(e))) {
    if (text_EqualNoCase(e->szTaskID, taskId)) {
      e->bRebuild = 1;
      break;
    }
  }
  qvSLL2_LockRelease(list);
  // e is tested only for null here: the loop ran to its end exactly when no entry matched.
  if (e) return KST_OK;
  TaskFileEntry* n = new_entry(taskstore_TaskFilePath(taskId), taskId, L"");
  if (!n) return KST_E_FAIL;
  n->bRebuild = 1;
  qvSLL2_XInsertTail(list, n);
  return KST_OK;
}

void taskstore_ApplyPart(TaskFileEntry* part, const std::wstring& incomingFile, const std::wstring& storedFile) {
  if (!pfile_Exists(u8(storedFile))) {
    kst_ignore(pfile_Copy(u8(incomingFile), u8(storedFile), true), "a part that cannot be stored keeps its entry");
    return;
  }
  const std::wstring incomingPath = tasks_Ctx().szUnpackDir + L"/Task/" + kPathFile;
  std::wstring path;
  kst_ignore(taskini_Text(incomingPath, L"Task", L"Path", kModeRoom, L"", &path), "no Path: the part stays");
  const size_t at = path.find(part->szTaskID);
  if (at == std::wstring::npos || !part->szTaskID[0]) return;
  // Steps over the part ID and its colon to the mode. With Path "12AB:main:0;12AB:extra:1" and the
  // ID "12AB:extra", at is 12 and the length 10, so modeAt is 23, the final "1". When Path ends
  // before that position the mode is 0, which means replace.
  const size_t modeAt = at + std::wcslen(part->szTaskID) + 1;
  const int32_t mode = modeAt < path.size() ? text_ToInt(path.substr(modeAt)) : 0;
  if (mode == 0) {
    kst_ignore(pfile_SetAttributes(u8(storedFile), PFILE_ATTR_NORMAL), "a read-only part is replaced too");
    kst_ignore(pfile_Delete(u8(storedFile)), "replaced below");
    kst_ignore(pfile_Copy(u8(incomingFile), u8(storedFile), true), "a part that cannot be stored keeps its entry");
  } else {
    // Incoming keys overwrite stored ones, and keys found only in the stored part survive.
    kst_ignore(taskini_MergeProfile(incomingFile, storedFile), "a part that cannot be merged keeps its keys");
  }
}

KstStatus taskstore_MergePackage(int32_t* pbRemoved) {
  const std::wstring dir = tasks_TaskDir();
  const std::wstring inDir = tasks_Ctx().szUnpackDir + L"/Task";
  const std::wstring inPath = inDir + L"/" + kPathFile;
  if (pbRemoved) *pbRemoved = 0;
  if (pfile_Exists(u8(inPath))) {
    to_ansi(inPath);
    kst_ignore(pfile_Copy(u8(inPath), u8(dir + L"/" + kPathFile), true), "read from the incoming copy below");
  }
  std::wstring path;
  // Read before anything is removed: without a readable Path each stored part would look dropped.
  if (kst_failed(taskini_Text(inPath, L"Task", L"Path", kPathRoom, L"", &path))) return KST_E_FAIL;
  // Set by a removal or by an incoming part file, even one refused below. If it stays false the
  // merge reports KST_E_FAIL.
  bool any = false;
  if (qvSLL2 list = parts()) {
    std::vector<std::wstring> removedTasks;
    auto* e = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(list, 1, 1));
    while (e) {
      auto* next = static_cast<TaskFileEntry*>(qvLL2_XGetNext(e));
      // The full part ID is searched as plain text, with case. An entry with an empty ID is found
      // at position 0 of any Path and therefore stays.
      if (path.find(e->szTaskID) == std::wstring::npos) {
        kst_ignore(pfile_Delete(u8(e->szPath)), "a missing part is what we want");
        // Copied out before the entry is freed. The task files are dealt with after the loop, so
        // the part list's lock is not held while remove_task_file walks the other list.
        removedTasks.push_back(taskstore_TaskIdOf(e->szTaskID));
        qvLL2_XRemove(e);
        free_entry(e);
        if (pbRemoved) *pbRemoved = 1;
        any = true;
      }
      e = next;
    }
    qvSLL2_LockRelease(list);
    for (const std::wstring& id : removedTasks) remove_task_file(id);
  }
  for (const std::wstring& name : list_dir(inDir, "*.ini")) {
    // The length test comes before the subtraction, which would wrap around for names under four
    // characters.
    if (name == kPathFile || name.size() < 4 || !text_EqualNoCase(name.substr(name.size() - 4), L".ini")) continue;
    any = true;
    const std::wstring inFile = inDir + L"/" + name;
    to_ansi(inFile);
    std::wstring id;
    kst_ignore(taskini_Text(inFile, L"Task", L"TaskID", TASKSTORE_ID_CHARS, L"", &id), "no ID: stored as a new part");
    const std::wstring taskId = taskstore_TaskIdOf(id);
    // An empty task ID passes this test. A refused part is skipped before any file is copied or
    // any entry made.
    if (!taskId.empty() && !taskstore_IsSafeId(taskId)) {
      tasks_Ctx().pfnLog(L"A task part with the unusable task ID \"" + taskId + L"\" is ignored.");
      continue;
    }
    TaskFileEntry* found = nullptr;
    qvSLL2 list = parts();
    if (list) {
      auto* e = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(list, 1, 1));
      for (; e; e = static_cast<TaskFileEntry*>(qvLL2_XGetNext(e)))
        if (text_EqualNoCase(e->szTaskID, id)) break;
      found = e;
      qvSLL2_LockRelease(list);
    }
    if (found) {
      kst_ignore(taskstore_MarkTask(found), "a task without ID has no task file");
      taskstore_ApplyPart(found, inFile, found->szPath);
      continue;
    }
    std::wstring target = dir + L"/" + name;
    // Looks for a free name: the temporary file's last three characters are exchanged for "ini",
    // as "tas12.tmp" would become "tas12.ini". That name may be taken too, so the loop checks
    // again.
    while (pfile_Exists(u8(target))) {
      std::string tmp;
      if (kst_failed(pfile_MakeTempName(u8(dir), "task", 0, &tmp))) break;
      kst_ignore(pfile_Delete(tmp), "only the name is wanted");
      target = text_Utf8ToWide(tmp.substr(0, tmp.size() - 3) + "ini");
    }
    kst_ignore(pfile_Copy(u8(inFile), u8(target), true), "a part that cannot be stored keeps its entry");
    // Read back from the stored copy, so that szPath points into the task directory and not at the
    // unpacked package.
    TaskFileEntry* n = entry_from_file(target);
    if (!n) continue;
    append(list, n);
    kst_ignore(taskstore_MarkTask(n), "a task without ID has no task file");
  }
  return any ? KST_OK : KST_E_FAIL;
}

KstStatus taskstore_BuildTaskFiles(int32_t bStartup) {
  qvSLL2 fileList = files(), partList = parts();
  if (!fileList || !partList) return KST_E_FAIL;
  if (bStartup) {
    // The part list stays locked while its entries are marked, which keeps the gathered pointers
    // valid. Marking changes only the task file list.
    std::vector<TaskFileEntry*> all;
    auto* p = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(partList, 1, 1));
    for (; p; p = static_cast<TaskFileEntry*>(qvLL2_XGetNext(p))) all.push_back(p);
    for (TaskFileEntry* part : all) kst_ignore(taskstore_MarkTask(part), "a part without ID has no task");
    qvSLL2_LockRelease(partList);
  }
  const std::wstring pathFile = tasks_TaskDir() + L"/" + kPathFile;
  int32_t merged = 0;
  auto* t = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(fileList, 1, 1));
  for (; t; t = static_cast<TaskFileEntry*>(qvLL2_XGetNext(t))) {
    if (!t->bRebuild) continue;
    std::wstring path;
    if (kst_failed(taskini_Text(pathFile, L"Task", L"Path", kPathRoom, L"", &path))) continue;
    // Without this, keys that no part sets any more would live on in the merged file. At start-up
    // the file is kept, so keys written into it since the last build survive.
    if (!bStartup && t->szPath[0]) kst_ignore(pfile_Delete(u8(t->szPath)), "rebuilt from its parts alone");
    const std::wstring taskId = t->szTaskID;
    std::wstring partNames;
    size_t kept = 0;
    for (const std::wstring& entry : storeini_Split(path, L",;")) {
      if (kept >= kMaxPartsPerTask) break;
      if (!text_EqualNoCase(taskstore_TaskIdOf(entry), taskId)) continue;
      ++kept;
      const std::vector<std::wstring> fields = storeini_Split(entry, L":");
      if (fields.size() < 2) continue;
      // Drops the mode: "12AB:main:0" becomes "12AB:main;", which without its semicolon is the
      // form held in szTaskID.
      const std::wstring one = taskId + L":" + fields[1] + L";";
      // Stops instead of skipping, so the parts used are an unbroken beginning of the task's list.
      // The semicolons count towards the limit.
      if (partNames.size() + one.size() > kPartListChars) break;
      partNames += one;
    }
    for (const std::wstring& fullId : storeini_Split(partNames, L";")) {
      auto* p = static_cast<TaskFileEntry*>(qvSLL2_XGetHead(partList, 1, 1));
      for (; p; p = static_cast<TaskFileEntry*>(qvLL2_XGetNext(p)))
        if (text_EqualNoCase(p->szTaskID, fullId)) break;
      if (p) {
        // After the deletion above the first part is copied and each later one merged over it, so
        // the later part wins where both set a key.
        if (pfile_Exists(u8(t->szPath)))
          kst_ignore(taskini_MergeProfile(p->szPath, t->szPath), "the next build tries again");
        else
          kst_ignore(pfile_Copy(u8(p->szPath), u8(t->szPath), true), "the next build tries again");
        // The part just applied brought its full ID, such as "12AB:main". The bare task ID is put
        // back because later loads, marks and removals match on it.
        kst_ignore(taskini_WriteText(t->szPath, L"Task", L"TaskID", taskId), "the next build tries again");
        ++merged;
        // A task with none of its parts in the list never gets here and stays marked for a later
        // build.
        t->bRebuild = 0;
      }
      qvSLL2_LockRelease(partList);
    }
  }
  qvSLL2_LockRelease(fileList);
  // Nothing marked also ends in KST_E_FAIL, so that result need not mean an error.
  return merged > 0 ? KST_OK : KST_E_FAIL;
}

// Frees the entries but leaves the list objects in place, so taskstore_Load can fill them again.
void taskstore_EmptyLists() {
  for (qvSLL2 list : {parts(), files()}) {
    if (!list) continue;
    while (auto* e = static_cast<TaskFileEntry*>(qvSLL2_XRemoveHead(list))) free_entry(e);
  }
}
