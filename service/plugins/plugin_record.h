// The record of one registered product plugin and the process-wide list of them. A record is
// made zero-filled from its registry entry (plugin_registry.cc), belongs to PluginList while
// linked, and is freed by whoever takes it out (plugin_FreeRecord).
#pragma once
#include <cstdint>
#include <string>

#include "libs/comn/lists.h"

constexpr uint32_t PLUGIN_PATH_CHARS = 260;   // the text fields, terminator included
constexpr uint32_t PLUGIN_SHORT_CHARS = 24;   // version and language name
constexpr uint32_t PLUGIN_CODE_CHARS = 10;    // language code
constexpr int32_t PLUGIN_MAX_CONFLICTS = 20;

constexpr const wchar_t* PLUGIN_ROOT_KEY = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";

struct PluginRecord {
  qvLL2_Link link;  // owned by the list
  wchar_t szSoftwareID[PLUGIN_PATH_CHARS];
  wchar_t szPluginPath[PLUGIN_PATH_CHARS];
  wchar_t szUninstallCommand[PLUGIN_PATH_CHARS];
  wchar_t szInstalledPath[PLUGIN_PATH_CHARS];
  wchar_t szProductName[PLUGIN_PATH_CHARS];
  wchar_t szVersion[PLUGIN_SHORT_CHARS];
  wchar_t szLanguage[PLUGIN_SHORT_CHARS];
  wchar_t szLanguageCode[PLUGIN_CODE_CHARS];
  int32_t nLastEnforceResult;
  int32_t nConflicts;
  wchar_t aszConflicts[PLUGIN_MAX_CONFLICTS][PLUGIN_PATH_CHARS];
  int32_t bHasPlatforms;
  int32_t bNotInstalled;
  int32_t bUnicode;
};

// A zero-filled record, or nullptr when there is no memory.
PluginRecord* plugin_NewRecord();
void plugin_FreeRecord(PluginRecord* rec);

// The run context of one task run that the plugin calls fill; the scheduler owns the record
// and adds its own fields. pCookie must stay writable until the task call returns, also when
// the call outlives the scheduler's wait for it.
struct PDylib;
struct TaskRunRecord {
  uint32_t pCookie = 0;            // written by the plugin during its task call
  PDylib* hPluginModule = nullptr; // the library, kept loaded for the whole run
  int32_t (*pfnGetTaskStatus)(uint32_t) = nullptr;
  int32_t (*pfnStopTask)(uint32_t) = nullptr;
  int32_t (*pfnFreeCookie)(uint32_t) = nullptr;
};
