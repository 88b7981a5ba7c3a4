// Path forms, time conversions and identities shared by the Windows file concern.
#include "platform/win32/file_win32.h"

#include <vector>

namespace {
// Converts paths, times and attributes between their Windows forms and those of the portable file
// interface, and opens the handles that the other file operations build on. Paths go in through
// pfw_Path and come back through pfw_Utf8Path, while pfw_Identity reads a file's identity from a
// handle such as pfw_OpenMeta gives. No state is kept between calls.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
// Below this many characters every API takes the plain form.
constexpr size_t kShortPathLimit = 240;
}  // namespace

std::wstring pfw_Path(const std::string& path) {
  std::wstring w = psys_WidePath(path);
  if (w.size() < kShortPathLimit || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  // The sizing call counts the terminator and the filling call does not: for a path of 300
  // characters they return 301 and 300, so the second resize drops the extra null.
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // \\server\share\f becomes \\?\UNC\server\share\f; substr(2) removes the leading backslashes
  // that the prefix replaces.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string pfw_DirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  // For "C:/name" the separator is kept, because "C:" alone means the current folder of that
  // drive.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:/"
  return path.substr(0, slash);
}

std::string pfw_Utf8Path(std::wstring w) {
  if (w.starts_with(L"\\\\?\\UNC\\")) w = L"\\\\" + w.substr(8);
  else if (w.starts_with(L"\\\\?\\")) w = w.substr(4);
  for (wchar_t& c : w)
    if (c == L'\\') c = L'/';
  return psys_Utf8(w);
}

int64_t pfw_UnixSeconds(const FILETIME& ft) {
  return pfw_UnixNs(ft) / 1000000000;
}

int64_t pfw_UnixNs(LARGE_INTEGER t) { return (t.QuadPart - kEpochDiff100ns) * 100; }

PHandle pfw_OpenMeta(const std::wstring& path, bool bFollowLinks) {
  // Without backup semantics a directory cannot be opened; the reparse flag opens a link itself
  // instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (bFollowLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = psys_CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, flags);
  return PHandle(h == INVALID_HANDLE_VALUE ? PHandle::kInvalid : reinterpret_cast<intptr_t>(h));
}

PHandle pfw_CreateBeside(const std::wstring& target, LPSECURITY_ATTRIBUTES sa, std::wstring* tmp) {
  for (unsigned i = 0; i < 100; ++i) {
    *tmp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
           std::to_wstring((::GetTickCount64() + i * 7919u) & 0xFFFFFFu);
    // CREATE_NEW checks and creates in one step, so an existing file is never taken over. DELETE
    // access and delete sharing let pfile_ReplaceAtomicParts rename the file while this handle is
    // open.
    HANDLE h = psys_CreateFileW(tmp->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, sa);
    if (h != INVALID_HANDLE_VALUE) return PHandle(reinterpret_cast<intptr_t>(h));
    DWORD e = ::GetLastError();
    // Only a name collision is worth another try; other errors end the loop, and callers report
    // the last error.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) break;
  }
  return PHandle();
}

KstStatus pfw_Identity(HANDLE h, PFileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return pfw_Fail();
  out->nDevice = info.dwVolumeSerialNumber;
  out->nInode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->nSize = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out->nChangeTimeNs = pfw_UnixNs(basic.ChangeTime);
  out->nModifyTimeNs = pfw_UnixNs(basic.LastWriteTime);
  return KST_OK;
}

uint32_t pfw_Attributes(DWORD win, std::wstring_view name) {
  // The mask is applied to the Windows bits directly, so these three PFILE_ATTR values must equal
  // their Windows counterparts.
  uint32_t a = win & (PFILE_ATTR_READONLY | PFILE_ATTR_HIDDEN | PFILE_ATTR_DIRECTORY);
  if (name == L"." || name == L"..") a &= ~PFILE_ATTR_HIDDEN;
  else if (name.size() > 1 && name[0] == L'.') a |= PFILE_ATTR_HIDDEN;
  // The normal flag stands alone, only when no other bit is left.
  return a ? a : PFILE_ATTR_NORMAL;
}
