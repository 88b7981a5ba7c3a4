// Private to the Windows backend: the call table that every file, process and library call of
// the backend goes through, the one translator from a Win32 error to a status code, and the
// HANDLE inside a PHandle.
//
// A test replaces an entry of psys_Table() (or arms a failure through platform/syscall.h);
// the wrappers below first count the call and fail it, with SetLastError, when one is armed.
#pragma once
#include <windows.h>

#include <string>

#include "common/status.h"
#include "platform/handle.h"
#include "platform/syscall.h"

struct PSysTable {
  HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* MoveFileExW)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE);
  BOOL(WINAPI* CreateProcessW)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                               LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  HMODULE(WINAPI* LoadLibraryExW)(LPCWSTR, HANDLE, DWORD);
};

// The table in use; entries may be replaced by tests (restore them afterwards).
PSysTable& psys_Table();

// True when this call of `call` is to fail; sets the thread's last error to the armed one then.
// Counts it.
bool psys_internal_Fails(PSysCall call);

// The wrappers the backend calls instead of the system's functions; a failed call returns
// what the system's function returns on failure, with the last error set.
HANDLE psys_CreateFileW(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                        LPSECURITY_ATTRIBUTES sa = nullptr);
BOOL psys_ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done);
BOOL psys_WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done);
BOOL psys_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL psys_FlushFileBuffers(HANDLE h);
BOOL psys_CreateProcessW(LPCWSTR app, LPWSTR cmdline, BOOL inherit, DWORD flags, LPVOID env,
                         LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi);
HMODULE psys_LoadLibraryExW(LPCWSTR path, DWORD flags);

// The one translator of the backend: KST_E_NOT_FOUND, KST_E_ACCESS_DENIED, KST_E_EXISTS,
// KST_E_INVALID_ARG, else KST_E_FAIL. It records the number as this thread's last error.
KstStatus psys_StatusFromWin32(DWORD nError);
DWORD psys_LastWin32Error();

// UTF-8 text with "/" separators to a wide Windows path ("\" separators), and back.
std::wstring psys_WidePath(const std::string& utf8);
std::wstring psys_Wide(const std::string& utf8);
std::string psys_Utf8(const std::wstring& wide);

inline HANDLE psys_Handle(const PHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }
