// POSIX backend of platform/file.h: reading, atomic replace, and the
// small single-call operations (attributes, delete, directories, program path, space).
// Searches live in file_find_posix.cc, copies, moves and temporary names in
// file_copy_posix.cc, tree removal in file_tree_posix.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/posix/syscall_table.h"

namespace {

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

// Repeats partial and interrupted writes until n bytes are written. On false, errno holds the
// cause and part of the data may already be in the file.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = psys_write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

KstStatus pfile_Stat(const std::string& path, PFileIdentity* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  out->nDevice = st.st_dev;
  out->nInode = st.st_ino;
  out->nSize = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The cast
  // makes the multiplication 64 bits wide.
  out->nChangeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out->nModifyTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return KST_OK;
}

// `*out` is left alone if the file cannot be opened, but after a read error it holds the part read
// so far. The size is not asked for beforehand, so files that report size 0, as many under /proc
// do, are read too.
KstStatus pfile_ReadAll(const std::string& path, std::string* out) {
  PHandle f(psys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (psys_Fd(f) < 0) return from_errno(errno);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t r = psys_read(psys_Fd(f), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  return KST_OK;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old or the new content. An existing file passes on its permission bits; a new one
// gets 0644.
KstStatus pfile_ReplaceAtomic(const std::string& path, std::string_view data) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // A read-only file stays as it is: the rename would need only the directory's permission.
    if (pfile_internal_IsReadOnly(path, st.st_mode)) return from_errno(EACCES);
  }

  std::string tmp = path + ".XXXXXX";
  int fd = psys_mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  PHandle f(fd);
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly. The sync comes
  // before the rename; otherwise a crash could leave the new name with missing data.
  bool ok = write_all(fd, data.data(), data.size()) && ::fchmod(fd, mode) == 0 && psys_fsync(fd) == 0;
  if (!ok || psys_rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return from_errno(e);
  }
  PHandle d(psys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename durable. By now the content has been replaced, so a failure here does not
  // change the result.
  if (psys_Fd(d) >= 0) psys_fsync(psys_Fd(d));
  return KST_OK;
}

int pfile_LastError() { return psys_LastErrno(); }

bool pfile_internal_IsReadOnly(const std::string& path, unsigned mode) {
  // Without any write bit the file is read-only for every account (root included), as the
  // read-only attribute is; otherwise it is when this account may not write it.
  return (mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

std::string pfile_ErrorText(int nError) {
  char buf[256];
  return ::strerror_r(nError, buf, sizeof buf);  // the GNU form returns the text
}

// Derives the attributes from the target of a link: read-only means that no write bit is set for
// anyone, hidden that the last path component starts with a dot. `*out` is 0 after a failure.
KstStatus pfile_GetAttributes(const std::string& path, uint32_t* out) {
  *out = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= PFILE_ATTR_DIRECTORY;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= PFILE_ATTR_READONLY;
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // With trailing slashes already removed, "/a/.git/" leaves ".git", which counts as hidden.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= PFILE_ATTR_HIDDEN;
  *out = a ? a : PFILE_ATTR_NORMAL;
  return KST_OK;
}

// Only the read-only attribute has an effect. Setting it turns 0644 into 0444. Clearing it turns
// 0444 into 0644, giving write permission back to the owner alone, while a mode that already has
// some write bit is kept.
KstStatus pfile_SetAttributes(const std::string& path, uint32_t nAttributes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  mode_t mode = st.st_mode & 07777;
  if (nAttributes & PFILE_ATTR_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) mode |= S_IWUSR;
  // An unchanged mode needs no chmod, so an account that does not own the file still succeeds in
  // that case.
  if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return from_errno(errno);
  return KST_OK;
}

KstStatus pfile_SetOwnerOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  // A directory needs the execute bit as well, or its owner could not reach the entries in it.
  if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return from_errno(errno);
  return KST_OK;
}

// Removes a symbolic link itself, not its target, and fails on a directory, which needs
// pfile_RemoveDir.
KstStatus pfile_Delete(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return from_errno(errno);
  return KST_OK;
}

KstStatus pfile_CreateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return from_errno(errno);
  return KST_OK;
}

// For "/a/b" this makes "/a" and then "/a/b". A later failure leaves the directories made so far
// in place.
KstStatus pfile_CreateDirs(const std::string& path) {
  if (path.empty()) return from_errno(EINVAL);
  // Make each prefix that ends before a '/', then the whole path.
  for (size_t pos = 1;; ++pos) {
    // The search starts at index 1, so the root slash does not yield an empty first part.
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    // A part ending in '/' comes from a doubled or trailing slash, as "a/" in "a//b", and has been
    // dealt with already.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0755) != 0) {
      int e = errno;
      if (e != EEXIST) return from_errno(e);
      // An existing directory is fine, whether it was there before or another process has just
      // made it; a file of that name is an error.
      if (!pfile_IsDirectory(part)) return from_errno(EEXIST);
    }
    if (pos == std::string::npos) break;
  }
  return KST_OK;
}

// rmdir removes only an empty directory.
KstStatus pfile_RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return from_errno(errno);
  return KST_OK;
}

// Follows links, so a dangling link counts as absent. False also covers a path that cannot be
// examined.
bool pfile_Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool pfile_IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

KstStatus pfile_GetProgramPath(std::string* out) {
  out->clear();
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return from_errno(errno);
    // readlink adds no terminator and cuts a long result without saying so. A result that fills
    // the buffer may therefore be cut, and the call is repeated with twice the room, from 256 to
    // 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      out->assign(buf.data(), static_cast<size_t>(n));
      return KST_OK;
    }
    // Ends the doubling at 1 MiB instead of growing without limit.
    if (buf.size() >= (1u << 20)) return from_errno(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

KstStatus pfile_GetProgramDir(std::string* out) {
  KstStatus s = pfile_GetProgramPath(out);
  if (kst_failed(s)) return s;
  size_t slash = out->rfind('/');
  // "/opt/x/app" becomes "/opt/x"; for "/app" the slash is at 0 and one character is kept, giving
  // "/".
  out->resize(slash == 0 ? 1 : slash);  // the link always holds an absolute path
  return KST_OK;
}

KstStatus pfile_GetSpace(const std::string& path, PFileSpace* out) {
  *out = PFileSpace{};
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return from_errno(errno);
  // statvfs counts blocks in units of f_frsize; f_bsize is used only where that is reported as 0.
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  out->nTotal = static_cast<uint64_t>(sv.f_blocks) * unit;
  out->nFree = static_cast<uint64_t>(sv.f_bfree) * unit;
  // f_bavail is what an unprivileged account may use; f_bfree above also counts blocks reserved
  // for root, so it can be larger.
  out->nAvailable = static_cast<uint64_t>(sv.f_bavail) * unit;
  return KST_OK;
}
