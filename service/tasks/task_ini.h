// Reading and writing the keys of task files as the store and the schedules read them: texts
// with a fixed room, numbers read as text and converted by their leading digits, and the
// integer profile call.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

constexpr uint32_t TASK_TEXT_CHARS = 260;

// The value cut to room-1 characters; KST_E_NOT_FOUND (and def) when missing.
KstStatus taskini_Text(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                       uint32_t room, const wchar_t* def, std::wstring* out);
// A number read as text (260 characters, default def) and converted by its leading digits;
// text that does not start with a number gives 0.
int32_t taskini_Number(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                       const wchar_t* def = L"0", uint32_t room = TASK_TEXT_CHARS);
// The integer profile call.
int32_t taskini_Int(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                    int32_t def);
KstStatus taskini_WriteInt(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                           int32_t value);
KstStatus taskini_WriteText(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                            const std::wstring& value);
// Every key=value of every section of `from` (but a section "Policy") written into `into`;
// keys only `into` has stay. A missing `into` is made.
KstStatus taskini_MergeProfile(const std::wstring& from, const std::wstring& into);
