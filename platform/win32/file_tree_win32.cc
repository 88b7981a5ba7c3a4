// Removal of directory trees. A reparse point (symbolic link, junction) inside the tree is
// removed as an entry of its own and never entered, so it cannot lead the removal outside.
// Read-only entries lose that attribute first: the removal is meant to take them.
#include <vector>

#include "platform/win32/file_win32.h"

namespace {

DWORD remove_entry(const std::wstring& path, DWORD attrs);

// Removes every entry of the folder `dir`; goes on past failures and returns the first
// error met (0 when all went).
DWORD remove_contents(const std::wstring& dir) {
  WIN32_FIND_DATAW d;
  HANDLE h = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  std::vector<std::pair<std::wstring, DWORD>> entries;
  do {
    std::wstring_view n = d.cFileName;
    if (n != L"." && n != L"..") entries.emplace_back(dir + L"\\" + d.cFileName, d.dwFileAttributes);
  } while (::FindNextFileW(h, &d));
  DWORD first = ::GetLastError() == ERROR_NO_MORE_FILES ? 0 : ::GetLastError();
  ::FindClose(h);
  for (const auto& [path, attrs] : entries) {
    DWORD e = remove_entry(path, attrs);
    if (e && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && !first) first = e;
  }
  return first;
}

DWORD remove_entry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  DWORD first = 0;
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) first = remove_contents(path);
  if (!(dir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) && !first) first = ::GetLastError();
  return first;
}

// The long form of a folder path without a trailing separator.
std::wstring folder(const std::string& path) {
  std::wstring w = pfw_Path(path);
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return w;
}

}  // namespace

KstStatus pfile_DeleteContents(const std::string& path) {
  const std::wstring w = folder(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return pfw_Fail(ERROR_DIRECTORY);
  DWORD e = remove_contents(w);
  return e ? pfw_Fail(e) : KST_OK;
}

KstStatus pfile_DeleteTree(const std::string& path) {
  const std::wstring w = folder(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? KST_OK : pfw_Fail(e);
  }
  DWORD e = remove_entry(w, a);
  return e ? pfw_Fail(e) : KST_OK;
}
