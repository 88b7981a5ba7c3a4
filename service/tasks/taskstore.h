// The task store: the task path file "TPath.ini" (every task's parts in order, with an apply
// mode per part), the part files (every other "*.ini" of the task directory) and the task
// files "<8 characters of the task ID>.tsk" assembled from them; the two lists TaskPartList
// and TaskFileList of the context. Merge and build run on the thread that handles incoming
// packages and never at the same time as each other; the start-up load runs before any worker.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"
#include "libs/comn/lists.h"

constexpr uint32_t TASKSTORE_ID_CHARS = 64;
constexpr uint32_t TASKSTORE_VERSION_CHARS = 32;
constexpr uint32_t TASKSTORE_PATH_CHARS = 260;

struct TaskFileEntry {
  qvLL2_Link link;
  wchar_t szPath[TASKSTORE_PATH_CHARS];
  wchar_t szTaskID[TASKSTORE_ID_CHARS];
  wchar_t szVersion[TASKSTORE_VERSION_CHARS];
  int32_t bRebuild;
};

KstStatus taskstore_Load();
// KST_OK when the incoming path file's "Path" could be read; *pbRemoved set when stored
// parts were removed.
KstStatus taskstore_MergePackage(int32_t* pbRemoved);
void taskstore_ApplyPart(TaskFileEntry* part, const std::wstring& incomingFile, const std::wstring& storedFile);
KstStatus taskstore_MarkTask(const TaskFileEntry* part);
// KST_OK when at least one part was merged into a task file.
KstStatus taskstore_BuildTaskFiles(int32_t bStartup);
// Frees every entry of both lists.
void taskstore_EmptyLists();

// The task ID of a full part ID: the text before its first ":" (leading ":" skipped).
std::wstring taskstore_TaskIdOf(const std::wstring& id);
// The task file of a task ID: <db>/Task/ + first eight characters, padded left with "0", ".tsk".
std::wstring taskstore_TaskFilePath(const std::wstring& taskId);
// A task ID that may name a file and a registry key: letters, digits, "-", "_" and ".", not
// starting with ".", at most 63 characters.
bool taskstore_IsSafeId(const std::wstring& id);
