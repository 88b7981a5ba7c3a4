// Directory searches by Windows wildcard: first/next/close over readdir with the attributes
// and times of each matching entry (the matcher is file_wildcard.cc).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/text.h"
#include "platform/file.h"
#include "platform/posix/syscall_table.h"

// A directory search: pfile_FindFirst splits the pattern, opens the directory and fetches the
// first match through pfile_FindNext, which later calls continue from the stream position kept
// here. The caller owns the handle and ends the search with pfile_FindClose, which also closes the
// directory.
struct PFileFind {
  DIR* dir = nullptr;
  std::wstring wildcard;
  ~PFileFind() { if (dir) ::closedir(dir); }
};

namespace {

bool fill(int dirfd, const char* name, PFileFindData* out) {
  struct statx sx;
  // The first call follows a symbolic link and describes its target. For a dangling link that
  // fails, and the second call describes the link itself.
  if (::statx(dirfd, name, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 &&
      ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;  // gone since readdir: not reported
  bool dir = S_ISDIR(sx.stx_mode);
  uint32_t a = 0;
  if (dir) a |= PFILE_ATTR_DIRECTORY;
  if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= PFILE_ATTR_READONLY;
  std::string_view nm = name;
  // A leading dot marks a hidden entry, as in ".profile", but "." and ".." are not hidden.
  if (nm.size() > 1 && nm[0] == '.' && nm != "..") a |= PFILE_ATTR_HIDDEN;
  out->nAttributes = a ? a : PFILE_ATTR_NORMAL;
  out->tAccess = sx.stx_atime.tv_sec;
  out->tWrite = sx.stx_mtime.tv_sec;
  // Not every file system records a creation time; the mask tells whether it was supplied, and the
  // modification time stands in if not.
  out->tCreation = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  out->nSize = dir ? 0 : sx.stx_size;
  out->szName = name;
  return true;
}

}  // namespace

KstStatus pfile_FindNext(PFileFind* h, PFileFindData* out) {
  if (!h || !h->dir) return KST_E_INVALID_ARG;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    struct dirent* e = ::readdir(h->dir);
    if (!e) return errno ? psys_StatusFromErrno(errno) : KST_E_NO_MORE_ITEMS;
    if (!pfile_MatchWildcard(h->wildcard, text_Utf8ToWide(e->d_name))) continue;
    // An entry deleted since it was listed is skipped, and the search goes on.
    if (fill(::dirfd(h->dir), e->d_name, out)) return KST_OK;
  }
}

KstStatus pfile_FindFirst(const std::string& pattern, PFileFind** handle, PFileFindData* out) {
  *handle = nullptr;
  std::string dir = ".";
  std::string wildcard = pattern;
  if (auto slash = pattern.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : pattern.substr(0, slash);
    wildcard = pattern.substr(slash + 1);
  }
  // A pattern that ends in '/', such as "logs/", names no entries to match.
  if (wildcard.empty()) return KST_E_NOT_FOUND;
  auto h = std::make_unique<PFileFind>();
  h->dir = ::opendir(dir.c_str());
  if (!h->dir) return psys_StatusFromErrno(errno);
  h->wildcard = text_Utf8ToWide(wildcard);
  KstStatus s = pfile_FindNext(h.get(), out);
  // Running out of entries on the first fetch means that nothing matched. On this and other
  // failures the unique_ptr frees the search, and `*handle` stays null.
  if (s == KST_E_NO_MORE_ITEMS) return KST_E_NOT_FOUND;
  if (kst_failed(s)) return s;
  *handle = h.release();
  return KST_OK;
}

void pfile_FindClose(PFileFind* handle) { delete handle; }
