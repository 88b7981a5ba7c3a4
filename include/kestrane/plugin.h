/* The Kestrane agent's plugin interface: what a product's plugin library exports, the callbacks
 * the agent hands it, the value types those callbacks move, and the version stamp. Plain C, so
 * a plugin may be written in C or C++; docs/plugins.md shows how to write, build and register
 * one.
 *
 * A plugin speaks either 8-bit text (char, the system code page) or wide text (wchar_t): it
 * chooses once, by exporting KSPLUGIN_IsInterfaceUnicode returning non-zero for wide. The agent
 * loads the library for one call and unloads it afterwards (for a task, until the task's run
 * ends), so a plugin keeps nothing in memory between calls except during a task run.
 * Every export and every callback returns a 32-bit result; non-zero means success unless the
 * comment says otherwise. Strings the agent passes in stay valid for the length of the call.
 */
#ifndef KESTRANE_PLUGIN_H
#define KESTRANE_PLUGIN_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
#define KSPLUGIN_EXTERN_C extern "C"
#else
#define KSPLUGIN_EXTERN_C
#endif

/* Marks a plugin's export: C linkage, visible from the library (a DLL's export on Windows). */
#if defined(_WIN32)
#define KSPLUGIN_EXPORT KSPLUGIN_EXTERN_C __declspec(dllexport)
#else
#define KSPLUGIN_EXPORT KSPLUGIN_EXTERN_C __attribute__((visibility("default")))
#endif

/* Value types, passed wherever a callback moves a value. */
#define KSPLUGIN_TYPE_STRING 0 /* zero-terminated text of the plugin's kind */
#define KSPLUGIN_TYPE_INT32 1  /* int32_t, stored as decimal text */
#define KSPLUGIN_TYPE_INT64 2  /* int64_t, stored as decimal text */
#define KSPLUGIN_TYPE_NONE 3   /* refused by every callback */

/* ---- Callbacks the agent hands to a plugin --------------------------------------------------
 * Set property: stores one property of the product in section "<Software ID>\<section>" of the
 * agent's property report. value points at the text or the number; size is not used. Accepted
 * only inside the properties call, for the Software ID the call was given.
 *
 * Get policy value / get task setting: *size is the buffer's capacity on entry (characters of
 * the plugin's kind for text; for numbers at least 4 or 8 bytes) and, on success, the value's
 * full length plus one for text, 4 for INT32, 8 for INT64. Text longer than the buffer comes
 * back cut to capacity - 1 characters and always zero-terminated. A capacity of 0 fails.
 * The 8-bit forms set buffer[0] to 0 first and expand variables such as <SYSTEM_ROOT> or
 * <SOFTWARE_INSTALLED_DIR> in text values (docs/plugins.md lists them).
 */
typedef int32_t (*KsSetPropertyA)(const char* softwareId, const char* section, const char* key,
                                  const void* value, int32_t type, int32_t size);
typedef int32_t (*KsSetPropertyW)(const wchar_t* softwareId, const wchar_t* section,
                                  const wchar_t* key, const void* value, int32_t type,
                                  int32_t size);
typedef int32_t (*KsGetPolicyValueA)(const char* softwareId, const char* section, const char* key,
                                     void* buffer, int32_t type, int32_t* size);
typedef int32_t (*KsGetPolicyValueW)(const wchar_t* softwareId, const wchar_t* section,
                                     const wchar_t* key, void* buffer, int32_t type,
                                     int32_t* size);
typedef int32_t (*KsGetTaskSettingA)(const char* softwareId, const char* taskName,
                                     const char* section, const char* key, void* buffer,
                                     int32_t type, int32_t* size);
typedef int32_t (*KsGetTaskSettingW)(const wchar_t* softwareId, const wchar_t* taskName,
                                     const wchar_t* section, const wchar_t* key, void* buffer,
                                     int32_t type, int32_t* size);

/* ---- Exports of a plugin (all optional; a missing one is simply not called) ----------------
 * The function types below let the agent and tests look them up by name. */
#define KSPLUGIN_NAME_IS_SOFTWARE_INSTALLED "KSPLUGIN_IsSoftwareInstalled"
#define KSPLUGIN_NAME_IS_INTERFACE_UNICODE "KSPLUGIN_IsInterfaceUnicode"
#define KSPLUGIN_NAME_GET_PROPERTIES "KSPLUGIN_GetProperties"
#define KSPLUGIN_NAME_GET_PROPERTIES_W "KSPLUGIN_GetPropertiesW"
#define KSPLUGIN_NAME_ENFORCE_POLICY "KSPLUGIN_EnforcePolicy"
#define KSPLUGIN_NAME_ENFORCE_POLICY_W "KSPLUGIN_EnforcePolicyW"
#define KSPLUGIN_NAME_ENFORCE_TASK "KSPLUGIN_EnforceTask"
#define KSPLUGIN_NAME_ENFORCE_TASK_W "KSPLUGIN_EnforceTaskW"
#define KSPLUGIN_NAME_GET_TASK_STATUS "KSPLUGIN_GetTaskStatus"
#define KSPLUGIN_NAME_STOP_TASK "KSPLUGIN_StopTask"
#define KSPLUGIN_NAME_FREE_COOKIE "KSPLUGIN_FreeCookie"

/* 0: the product is not installed; the agent then unregisters it and deletes the library. */
typedef int32_t (*KsIsSoftwareInstalled)(void);
/* Non-zero: the plugin uses the wide (W) entry points and callbacks. */
typedef int32_t (*KsIsInterfaceUnicode)(void);
/* Deliver the product's properties through setProperty; non-zero: delivered. */
typedef int32_t (*KsGetPropertiesA)(const char* softwareId, KsSetPropertyA setProperty);
typedef int32_t (*KsGetPropertiesW)(const wchar_t* softwareId, KsSetPropertyW setProperty);
/* Enforce the product's policy, reading it through getPolicyValue; non-zero: enforced. */
typedef int32_t (*KsEnforcePolicyA)(const char* softwareId, KsGetPolicyValueA getPolicyValue);
typedef int32_t (*KsEnforcePolicyW)(const wchar_t* softwareId, KsGetPolicyValueW getPolicyValue);
/* Run (or start) task taskName. A plugin that monitors its tasks writes a cookie of its own
 * into *cookie; the agent only hands it back to the three calls below. */
typedef int32_t (*KsEnforceTaskA)(const char* softwareId, const char* taskName,
                                  KsGetTaskSettingA getTaskSetting, uint32_t* cookie);
typedef int32_t (*KsEnforceTaskW)(const wchar_t* softwareId, const wchar_t* taskName,
                                  KsGetTaskSettingW getTaskSetting, uint32_t* cookie);
/* Task monitoring, for both kinds of plugin: non-zero when the task has finished. */
typedef int32_t (*KsGetTaskStatus)(uint32_t cookie);
/* Stop a task that overran its time; result not used. */
typedef int32_t (*KsStopTask)(uint32_t cookie);
/* Free what the cookie stands for; called once per cookie, after the task finished or was
 * stopped. Result not used. */
typedef int32_t (*KsFreeCookie)(uint32_t cookie);

/* ---- Version stamp ----------------------------------------------------------------------------
 * KSPLUGIN_VERSION("1.2.3.4"); once, at file scope, in one source file of the library. The agent
 * reads it from the file (an ELF note, section ".note.kst.version", owner "KST", type 1; in a
 * Windows DLL the same note in section ".kstver", as image section names have at most 8 bytes)
 * without loading the library, reports it as the product's "PluginVersion" and compares it with
 * the version the product's policy asks for. Parts are decimal numbers 0..65535. */
#if defined(_WIN32)
#define KSPLUGIN_VERSION_SECTION ".kstver"
#else
#define KSPLUGIN_VERSION_SECTION ".note.kst.version"
#endif
#define KSPLUGIN_VERSION(text)                                                           \
  __attribute__((section(KSPLUGIN_VERSION_SECTION), used, aligned(4))) static const struct { \
    uint32_t nNameSize, nDescSize, nType;                                                \
    char szName[4];                                                                      \
    char szDesc[(sizeof(text) + 3) & ~(unsigned long)3];                                 \
  } kspl_version_note = {4, sizeof(text), 1, "KST", text}

#endif /* KESTRANE_PLUGIN_H */
