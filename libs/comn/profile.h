// qvcomn32 profile files: private-profile (INI) files read and written by section and key.
// The engine owns a per-process cache of parsed files, checked against the file's identity on
// every call, so another process's writes are seen at once. A write is in the file, whole and
// visible to every process, when the call returns; writes of several processes to one file are
// serialised by a lock on the file's directory. Whether each write is also flushed to disk is
// the KST_PROFILE_SYNC setting (docs/profile-files.md). Any thread may call; calls are serialised.
//
// Results (`int32_t`): >= 0 success, negative failure (common/status.h):
//   KST_E_NOT_FOUND   the file, section or key does not exist
//   KST_E_INVALID_ARG a null required argument, or a name or value that cannot be stored
//                     (a line break in any of them; '=' in a key; a key starting with ';' or '[')
//   others            the file could not be read or written (KST_E_ACCESS_DENIED, KST_E_FAIL)
//
// Text rules: section and key names compare without case; blanks around names and values are
// dropped; a value in matching single or double quotes loses them; ';' lines are comments.
// Lists ("name\0name\0\0") end with an empty name. A value cut to fit a buffer of `size`
// characters gets size-1 characters and a NUL (result size-1); a list cut to fit ends with two
// NULs (result size-2). Sizes count characters (wchar_t, or bytes for the A form).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Copies the value of `key` in `section` into buffer and gives its length in characters.
// key null: the section's key names as a list; section null: the file's section names as a
// list. On failure the buffer holds `def` (null: empty), cut to fit, followed by a second NUL
// when it has room. size 0 writes nothing. Trailing blanks of `def` are dropped.
int32_t qrvmcomn_GetProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                                   wchar_t* buffer, uint32_t size, const wchar_t* file);
// The same with every text, the path included, in the system code page.
int32_t qrvmcomn_GetProfileStringA(const char* section, const char* key, const char* def,
                                   char* buffer, uint32_t size, const char* file);

// Writes key = value into section, creating the section (at the end of the file), the key (at
// the end of its section) or the file as needed. value null removes the key; key null removes
// the section; section, key and value all null flush the file to disk (a no-op when every
// write is flushed already, KST_PROFILE_SYNC=full, or the file does not exist).
// KST_E_BUSY when another process held the file's lock for longer than 10 s.
// Removing what does not exist succeeds and leaves the file untouched.
int32_t qrvmcomn_WriteProfileStringW(const wchar_t* section, const wchar_t* key,
                                     const wchar_t* value, const wchar_t* file);

// The value read as a number by the run-time library's rule (text_ToInt); `def` when the file,
// section or key is missing.
int32_t qrvmcomn_GetProfileInt(const wchar_t* section, const wchar_t* key, int32_t def,
                               const wchar_t* file);
// Writes the value as decimal text.
int32_t qrvmcomn_WriteProfileInt(const wchar_t* section, const wchar_t* key, int32_t value,
                                 const wchar_t* file);

int32_t qrvmcomn_DeleteProfileKeyW(const wchar_t* section, const wchar_t* key, const wchar_t* file);
int32_t qrvmcomn_DeleteProfileSection(const wchar_t* section, const wchar_t* file);

// The file's section names as a list, each once, in file order.
int32_t qrvmcomn_GetProfileSectionNames(wchar_t* buffer, uint32_t size, const wchar_t* file);

// The section's keys as a list of "key=value" entries (names and values as the single-key read
// gives them), in file order. On failure the buffer holds an empty list.
int32_t qrvmcomn_GetProfileSectionW(const wchar_t* section, wchar_t* buffer, uint32_t size,
                                    const wchar_t* file);

// Vector forms of the two list reads: the number of entries; on failure the vector is empty.
int32_t qrvmcomn_ReadProfileSection(const wchar_t* section, const wchar_t* file,
                                    std::vector<std::pair<std::wstring, std::wstring>>* out);
int32_t qrvmcomn_ReadProfileSectionNames(const wchar_t* file, std::vector<std::wstring>* out);

// Diagnostics for tests and benchmarks: how many times this process parsed a file, and a way to
// forget every cached file.
uint64_t qrvmcomn_ProfileParseCount();
void qrvmcomn_ProfileCacheClear();
