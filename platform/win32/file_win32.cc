// Windows backend of platform/file.h: identity, reading, attributes, delete, directories,
// program path and space. Searches live in file_find_win32.cc, replaces in
// file_replace_win32.cc, copies, moves and temporary names in file_copy_win32.cc, tree removal
// in file_tree_win32.cc, open files and path queries in file_stream_win32.cc.
#include <vector>

#include "platform/win32/file_win32.h"

namespace {

// The last part of a path, which pfw_Attributes needs for its dot-file rule. Trailing separators
// go first, so "a/.cfg/" gives ".cfg" and not an empty name; a path of separators alone ends up
// empty.
std::wstring leaf_name(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return psys_Wide(std::string(name));
}

}  // namespace

KstStatus pfile_Stat(const std::string& path, PFileIdentity* out) {
  // Links are followed by default here, so the identity is that of the target, and a dangling link
  // fails.
  PHandle h = pfw_OpenMeta(pfw_Path(path));
  if (!h.valid()) return pfw_Fail();
  return pfw_Identity(psys_Handle(h), out);
}

// Reads until a read returns no bytes instead of asking for the size first, so a file that grows
// or shrinks meanwhile needs no special case. `out` keeps its old text when the open fails, but
// holds the part read so far when a later read fails.
KstStatus pfile_ReadAll(const std::string& path, std::string* out) {
  HANDLE raw = psys_CreateFileW(pfw_Path(path).c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL);
  if (raw == INVALID_HANDLE_VALUE) return pfw_Fail();
  // Owns the handle from here on, so each return below closes it; the status is made before that,
  // while the thread's last error is still the read's.
  PHandle f(reinterpret_cast<intptr_t>(raw));
  out->clear();
  std::vector<char> buf(65536);
  for (;;) {
    DWORD got = 0;
    if (!psys_ReadFile(raw, buf.data(), static_cast<DWORD>(buf.size()), &got)) return pfw_Fail();
    if (got == 0) break;
    out->append(buf.data(), got);
  }
  return KST_OK;
}

KstStatus pfile_ReplaceAtomic(const std::string& path, std::string_view data) {
  // The one piece of data is passed as a list of one part.
  return pfile_ReplaceAtomicParts(path, {&data, 1}, PFILE_REPLACE_SYNC, nullptr);
}

// Gives the number recorded when the failure became a status, since clean-up calls made after it
// may have changed the thread's own last error.
int pfile_LastError() { return static_cast<int>(psys_LastWin32Error()); }

std::string pfile_ErrorText(int nError) {
  LPWSTR text = nullptr;
  // The system allocates the text, hence the LocalFree below. Inserts are left as they are because
  // no arguments are passed for markers such as %1.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(nError), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring w = n ? std::wstring(text, n) : L"";
  if (text) ::LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  // Numbers the system has no message for still give a readable text: 99999 would become "error
  // 99999".
  if (w.empty()) return "error " + std::to_string(nError);
  return psys_Utf8(w);
}

KstStatus pfile_GetAttributes(const std::string& path, uint32_t* out) {
  *out = 0;
  // Reads the entry itself: for a link these are the link's attributes, not its target's.
  DWORD a = ::GetFileAttributesW(pfw_Path(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  *out = pfw_Attributes(a, leaf_name(path));
  return KST_OK;
}

// Only the read-only bit of `nAttributes` is applied; the other bits are ignored and the file's
// other attributes stay.
KstStatus pfile_SetAttributes(const std::string& path, uint32_t nAttributes) {
  const std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  // Built from the current value: 0x21 (archive, read-only) becomes 0x20 when the bit is cleared.
  // If nothing changes, the write is skipped.
  DWORD want = (nAttributes & PFILE_ATTR_READONLY) ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~FILE_ATTRIBUTE_READONLY);
  if (want != a && !::SetFileAttributesW(w.c_str(), want)) return pfw_Fail();
  return KST_OK;
}

KstStatus pfile_SetOwnerOnly(const std::string& path) {
  const std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  // The directory flag matters because a folder's entries must be inherited by what is created
  // inside it.
  return pfw_SetAccess(w, true, (a & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

KstStatus pfile_Delete(const std::string& path) {
  const std::wstring w = pfw_Path(path);
  // A failed query is not returned here: dirLink stays false and DeleteFileW reports the error. A
  // real folder also goes to DeleteFileW, which refuses it, so folders need pfile_RemoveDir or the
  // tree removal.
  DWORD a = ::GetFileAttributesW(w.c_str());
  // A link to a directory is removed as a directory entry, never what it leads to.
  const bool dirLink = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
                       (a & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!(dirLink ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str()))) return pfw_Fail();
  return KST_OK;
}

// Makes one level: the parent must exist, and a folder already there is an error, unlike in
// pfile_CreateDirs.
KstStatus pfile_CreateDir(const std::string& path) {
  if (!::CreateDirectoryW(pfw_Path(path).c_str(), nullptr)) return pfw_Fail();
  return KST_OK;
}

KstStatus pfile_CreateDirs(const std::string& path) {
  if (path.empty()) return pfw_Fail(ERROR_INVALID_PARAMETER);
  // Each prefix that ends before a separator, then the whole path; a drive ("C:") or the
  // server and share of a network path are never made.
  size_t start = 1;
  // Starts past "C:/", so "C:/a/b" tries "C:/a" and then "C:/a/b".
  if (path.size() >= 2 && path[1] == ':') start = 3;
  else if (path.starts_with("//") || path.starts_with("\\\\")) {
    size_t server = path.find_first_of("/\\", 2);
    size_t share = server == std::string::npos ? server : path.find_first_of("/\\", server + 1);
    if (share == std::string::npos) return KST_OK;
    // In "//srv/share/a" the separator after the share is at 11, so the search starts at 12 and
    // only the whole path is made.
    start = share + 1;
  }
  for (size_t pos = start;; ++pos) {
    pos = path.find_first_of("/\\", pos);
    std::string part = path.substr(0, pos);
    // A part ending in a separator, as doubled or trailing ones give ("a//b", "a/b/"), was already
    // handled without it. Creating first and checking only on failure lets two processes make the
    // same folders at once.
    if (!part.empty() && part.back() != '/' && part.back() != '\\' &&
        !::CreateDirectoryW(pfw_Path(part).c_str(), nullptr)) {
      DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return pfw_Fail(e);
      // A folder that exists but may not be made again reports access denied on some systems.
      if (!pfile_IsDirectory(part)) return pfw_Fail(e == ERROR_ACCESS_DENIED ? e : ERROR_ALREADY_EXISTS);
    }
    if (pos == std::string::npos || pos >= path.size()) break;
  }
  return KST_OK;
}

KstStatus pfile_RemoveDir(const std::string& path) {
  // Takes only an empty folder; pfile_DeleteContents or pfile_DeleteTree handle full ones.
  if (!::RemoveDirectoryW(pfw_Path(path).c_str())) return pfw_Fail();
  return KST_OK;
}

bool pfile_Exists(const std::string& path) {
  // A dangling link counts as existing, since the link's own attributes are read; a query that
  // fails for any reason counts as absent.
  return ::GetFileAttributesW(pfw_Path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool pfile_IsDirectory(const std::string& path) {
  DWORD a = ::GetFileAttributesW(pfw_Path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

KstStatus pfile_GetProgramPath(std::string* out) {
  out->clear();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return pfw_Fail();
    // A cut-off path returns the full buffer size, so only a smaller count means the whole path
    // fitted.
    if (n < buf.size()) {
      buf.resize(n);
      *out = pfw_Utf8Path(buf);
      return KST_OK;
    }
    // The buffer doubles from 260 up to 33280, which is past the longest path Windows allows; if
    // even that is full, the loop gives up.
    if (buf.size() >= 32768) return pfw_Fail(ERROR_FILENAME_EXCED_RANGE);
    buf.resize(buf.size() * 2);
  }
}

KstStatus pfile_GetProgramDir(std::string* out) {
  KstStatus s = pfile_GetProgramPath(out);
  if (kst_failed(s)) return s;
  *out = pfw_DirOf(*out);
  if (out->size() == 3 && (*out)[1] == ':') out->pop_back();  // "C:" as the POSIX "/" rule gives
  return KST_OK;
}

KstStatus pfile_GetSpace(const std::string& path, PFileSpace* out) {
  *out = PFileSpace{};
  std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  // The space query wants a folder, so a file is replaced by the folder that holds it.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) w = pfw_Path(pfw_DirOf(path));
  // A network share is accepted only with the trailing backslash.
  if (!w.empty() && w.back() != L'\\') w += L'\\';
  ULARGE_INTEGER avail, total, free;
  if (!::GetDiskFreeSpaceExW(w.c_str(), &avail, &total, &free)) return pfw_Fail();
  out->nTotal = total.QuadPart;
  out->nFree = free.QuadPart;
  // What the calling user may still use; under disk quotas it can be less than nFree, which covers
  // the whole volume.
  out->nAvailable = avail.QuadPart;
  return KST_OK;
}
