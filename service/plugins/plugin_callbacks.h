// The callbacks the service hands to plugins: set a property (only inside a properties call,
// for that call's product), read a policy value from the merged policy file, read a task
// setting from the task's file. The 8-bit forms convert from and to the system code page and
// expand variables in text values. Any thread may call them.
#pragma once
#include <cstdint>
#include <string>

#include "kestrane/plugin.h"

constexpr uint32_t PLUGIN_READ_CHARS = 4096;   // a policy value or task setting as read
constexpr uint32_t PLUGIN_EXPAND_BYTES = 4096; // an 8-bit value after expansion

int32_t plugin_SetPropertyW(const wchar_t* softwareId, const wchar_t* section, const wchar_t* key,
                            const void* value, int32_t type, int32_t size);
int32_t plugin_SetPropertyA(const char* softwareId, const char* section, const char* key,
                            const void* value, int32_t type, int32_t size);
int32_t plugin_GetPolicyValueW(const wchar_t* softwareId, const wchar_t* section,
                               const wchar_t* key, void* buffer, int32_t type, int32_t* size);
int32_t plugin_GetPolicyValueA(const char* softwareId, const char* section, const char* key,
                               void* buffer, int32_t type, int32_t* size);
int32_t plugin_GetTaskSettingW(const wchar_t* softwareId, const wchar_t* taskName,
                               const wchar_t* section, const wchar_t* key, void* buffer,
                               int32_t type, int32_t* size);
int32_t plugin_GetTaskSettingA(const char* softwareId, const char* taskName, const char* section,
                               const char* key, void* buffer, int32_t type, int32_t* size);

// Property writes are taken only while the gate is open for the product of the call under
// way; a call abandoned after its budget writes nothing more. Open gives the call's token.
uint64_t plugin_OpenPropertyGate(const std::wstring& softwareId);
void plugin_ClosePropertyGate(uint64_t token);

// The 8-bit expansion of "<NAME>" variables: machine variables (environment included) first,
// then the product's variables; a name found in neither stays with its brackets.
std::string plugin_ExpandVariables(const std::string& softwareId, const std::string& value);

// The task file of a task: <database>/Task/<task>.tsk; empty when the name is unsafe.
std::wstring plugin_TaskFilePath(const std::wstring& taskName);
