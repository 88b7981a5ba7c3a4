// Copies, moves and reserved temporary names.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/text.h"
#include "platform/file.h"
#include "platform/posix/syscall_table.h"

namespace {

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

// The directory part of a path: "/x/y" gives "/x", "/y" gives "/" and "y" gives ".".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the data of `in` into `out`, then gives `out` the mode and times of `st`.
bool copy_fd(int in, int out, const struct stat& st) {
  char buf[65536];
  for (;;) {
    ssize_t r = psys_read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    // A write may take fewer bytes than asked, so the rest of the block is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = psys_write(out, buf + done, static_cast<size_t>(r - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The times are set after the last write, which would otherwise change them again, and the fsync
  // comes last so that it covers data, mode and times together.
  return ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0 && psys_fsync(out) == 0;
}

}  // namespace

// Copies a regular file with its mode and times. Without bReplace the target is created directly
// and removed again on failure; with it, an existing target stays untouched until the final
// rename.
KstStatus pfile_Copy(const std::string& from, const std::string& to, bool bReplace) {
  PHandle in(psys_open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (psys_Fd(in) < 0) return from_errno(errno);
  struct stat st;
  if (::fstat(psys_Fd(in), &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode)) return from_errno(EISDIR);

  struct stat tst;
  if (::stat(to.c_str(), &tst) == 0) {
    if (!bReplace) return from_errno(EEXIST);
    // Copying onto itself would otherwise empty the file before reading it.
    if (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino) return KST_OK;
    if (S_ISDIR(tst.st_mode)) return from_errno(EISDIR);
  }

  if (!bReplace) {
    // O_EXCL makes creation fail if the target appeared after the check above. Mode 0600 keeps
    // others from opening the file until copy_fd sets the final mode.
    PHandle out(psys_open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (psys_Fd(out) < 0) return from_errno(errno);
    if (!copy_fd(psys_Fd(in), psys_Fd(out), st)) {
      // unlink may overwrite errno, so the cause of the failure is kept first.
      int e = errno;
      ::unlink(to.c_str());
      return from_errno(e);
    }
    return KST_OK;
  }

  // Replace through a temporary file beside the target, so readers see old or new only.
  std::string tmp = to + ".XXXXXX";
  // mkostemp replaces the X characters in `tmp` with the name it created. Being in the target's
  // directory, the file can be renamed without crossing file systems.
  PHandle out(psys_mkostemp(tmp.data(), O_CLOEXEC));
  if (psys_Fd(out) < 0) return from_errno(errno);
  if (!copy_fd(psys_Fd(in), psys_Fd(out), st) || psys_rename(tmp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return from_errno(e);
  }
  PHandle d(psys_open(dir_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  if (psys_Fd(d) >= 0) psys_fsync(psys_Fd(d));
  return KST_OK;
}

// Tries a rename first and falls back to copy and delete only when the two paths are on different
// file systems.
KstStatus pfile_Move(const std::string& from, const std::string& to, bool bReplace) {
  int rc = bReplace ? psys_rename(from.c_str(), to.c_str())
                    : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !bReplace && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: the check and the rename are two steps there.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return from_errno(EEXIST);
    rc = psys_rename(from.c_str(), to.c_str());
  }
  if (rc == 0) return KST_OK;
  // EXDEV is the one error that a copy can get round; the rest go to the caller.
  if (errno != EXDEV) return from_errno(errno);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode)) return from_errno(EXDEV);  // directories move within a file system
  KstStatus s = pfile_Copy(from, to, bReplace);
  if (kst_failed(s)) return s;
  // The source goes only after a complete copy. If this fails, both files exist and the caller
  // gets the error.
  if (::unlink(from.c_str()) != 0) return from_errno(errno);
  return KST_OK;
}

// With a non-zero nUnique the name is only composed: no file is created or looked for. With zero a
// free number is searched for, and the name is reserved by creating an empty file that the caller
// must remove.
KstStatus pfile_MakeTempName(const std::string& dir, std::string_view prefix, uint32_t nUnique,
                             std::string* outPath) {
  outPath->clear();
  // The first three characters, not bytes: a UTF-8 sequence is never cut.
  std::string pre = text_WideToUtf8(text_Utf8ToWide(prefix).substr(0, 3));
  std::string base = dir.empty() ? std::string(".") : dir;
  if (base.back() != '/') base += '/';
  base += pre;
  char hex[8];
  if (nUnique != 0) {
    // Only the low 16 bits are used: 0x12345 gives "2345".
    snprintf(hex, sizeof hex, "%X", nUnique & 0xFFFFu);
    *outPath = base + hex + ".tmp";
    return KST_OK;
  }
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  uint32_t start = static_cast<uint32_t>(now ^ (now >> 16) ^ ::getpid()) & 0xFFFFu;
  for (uint32_t i = 0; i < 0xFFFFu; ++i) {
    // With start 0xFFFE the first number is 0xFFFF and the next wraps to 1, so zero is never
    // tried.
    uint32_t n = (start + i) % 0xFFFFu + 1;  // 1..0xFFFF, every number once
    snprintf(hex, sizeof hex, "%X", n);
    std::string path = base + hex + ".tmp";
    PHandle fd(psys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      *outPath = std::move(path);
      return KST_OK;
    }
    // Only a taken name is worth another number; an error such as a missing directory would be the
    // same for the others.
    if (errno != EEXIST) return from_errno(errno);
  }
  return from_errno(EEXIST);
}
