// Private to the Windows file concern: path forms, times, handles and the owner-only access
// list that its files share (file_path_win32.cc, file_access_win32.cc).
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/file.h"
#include "platform/win32/syscall_table.h"

// Every sharing mode: our readers never keep a writer, a rename or a delete from happening.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The wide form of a UTF-8 path, "\" separated; long absolute paths get the "\\?\" prefix
// (which also turns off the system's own "." and ".." handling, so those are resolved first).
std::wstring pfw_Path(const std::string& path);
// The folder part of a UTF-8 path ("." when it has none).
std::string pfw_DirOf(const std::string& path);
// A wide path back to UTF-8 with "/" separators, without a "\\?\" prefix.
std::string pfw_Utf8Path(std::wstring wide);

// The last error of the calling thread as a status (records it for pfile_LastError).
inline KstStatus pfw_Fail() { return psys_StatusFromWin32(::GetLastError()); }
inline KstStatus pfw_Fail(DWORD e) { return psys_StatusFromWin32(e); }

// FILETIME (100 ns since 1601) to seconds and nanoseconds since 1970, and back.
int64_t pfw_UnixSeconds(const FILETIME& ft);
int64_t pfw_UnixNs(LARGE_INTEGER t);
inline int64_t pfw_UnixNs(const FILETIME& ft) {
  LARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = static_cast<LONG>(ft.dwHighDateTime);
  return pfw_UnixNs(t);
}

// Opens `path` for its metadata only (directories too). Invalid handle on failure.
PHandle pfw_OpenMeta(const std::wstring& path, bool bFollowLinks = true);
// Creates a new file beside `target` under a name no one else has ("<target>.<pid>.<n>"),
// with read, write and delete access and `sa` (null: the folder's inherited list).
PHandle pfw_CreateBeside(const std::wstring& target, LPSECURITY_ATTRIBUTES sa, std::wstring* tmp);
// The identity of an open file.
KstStatus pfw_Identity(HANDLE h, PFileIdentity* out);

// Windows attributes to the PFILE_ATTR_* bits; `name` gives the dot-file rule.
uint32_t pfw_Attributes(DWORD win, std::wstring_view name);

// Security attributes whose access list lets only this process's account in (the 0600 of
// POSIX); `bDirectory` makes the entries inherited by what is created inside.
struct PfwOwnerOnly {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~PfwOwnerOnly();
};
KstStatus pfw_MakeOwnerOnly(bool bDirectory, PfwOwnerOnly* out);
// True when every entry that grants access names the file's owner or this account alone.
bool pfw_IsOwnerOnly(const std::wstring& path);
// Gives `path` the owner-only list, or (bOwnerOnly false) the owner, the system and
// administrators full access and everyone else read access, inherited entries kept.
KstStatus pfw_SetAccess(const std::wstring& path, bool bOwnerOnly, bool bDirectory);
