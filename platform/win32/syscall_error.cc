// The Windows backend's one translator from a Win32 error to a status code, and the text
// conversions every Windows call needs (the interface speaks UTF-8, the system UTF-16).
#include "platform/win32/syscall_table.h"

namespace {
// Maps Win32 errors to status codes and converts text between UTF-8 and UTF-16.
// psys_StatusFromWin32 stores the number it is given per thread, and psys_LastWin32Error reads it
// back, so one thread's failure never overwrites another's.
thread_local DWORD t_nLastError = 0;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only counts UTF-16 units, the second fills them in: the two bytes of "é" give n
  // = 1. With the length passed explicitly, no terminator is counted and an embedded NUL is kept.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}
}  // namespace

KstStatus psys_StatusFromWin32(DWORD e) {
  t_nLastError = e;
  switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_KEY_DELETED:
    case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH:
      return KST_E_NOT_FOUND;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_PRIVILEGE_NOT_HELD:
      return KST_E_ACCESS_DENIED;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: case ERROR_DIR_NOT_EMPTY:
      return KST_E_EXISTS;
    case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return KST_E_INVALID_ARG;
    default:
      return KST_E_FAIL;
  }
}

DWORD psys_LastWin32Error() { return t_nLastError; }

std::wstring psys_Wide(const std::string& utf8) { return widen(utf8); }

std::wstring psys_WidePath(const std::string& utf8) {
  std::wstring w = widen(utf8);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

std::string psys_Utf8(const std::wstring& w) {
  // The conversion call treats a zero length as an error, so empty text returns early, as in
  // widen.
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
