// POSIX backend of the open-file calls and path queries of platform/file.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/file.h"
#include "platform/posix/syscall_table.h"

// Opens files as handles that each own one descriptor, and moves bytes through them; the path
// queries need no handle. pfile_Open and pfile_OpenUntrusted empty the caller's pointer first and
// fill it last, so a failed open leaves it null. pfile_Read and pfile_Write advance the
// descriptor's shared position, while pfile_ReadAt and pfile_ReplaceContents pass their own
// offsets and leave it alone. Failures are turned into a status while errno still holds their
// cause. Only pfile_Close reports an error from close.
struct PFile {
  PHandle fd;
};

void PFileCloser::operator()(PFile* f) const { delete f; }

KstStatus pfile_Open(const std::string& path, uint32_t nFlags, PFilePtr* out) {
  out->reset();
  int flags = O_CLOEXEC;
  // The private bit affects just the creation mode, so it is masked out before matching; two
  // access modes combined, or an unknown bit, are refused.
  switch (nFlags & ~PFILE_OPEN_PRIVATE) {
    case PFILE_OPEN_READ: flags |= O_RDONLY; break;
    case PFILE_OPEN_CREATE_NEW: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case PFILE_OPEN_APPEND: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case PFILE_OPEN_TRUNCATE: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    default: return KST_E_INVALID_ARG;
  }
  const mode_t mode = (nFlags & PFILE_OPEN_PRIVATE) ? 0600 : 0644;
  PHandle fd(psys_open(path.c_str(), flags, mode));
  if (!fd.valid()) return psys_StatusFromErrno(errno);
  // When the allocation yields null the initializer does not run, so the local handle still owns
  // the descriptor.
  PFile* f = new (std::nothrow) PFile{std::move(fd)};
  if (!f) return KST_E_FAIL;
  out->reset(f);
  return KST_OK;
}

KstStatus pfile_Read(PFile* f, void* buf, size_t n, size_t* pnRead) {
  *pnRead = 0;
  // A short count is passed on as it is; zero bytes with KST_OK means end of file when n is not
  // zero.
  for (;;) {
    ssize_t r = psys_read(psys_Fd(f->fd), buf, n);
    if (r >= 0) {
      *pnRead = static_cast<size_t>(r);
      return KST_OK;
    }
    if (errno != EINTR) return psys_StatusFromErrno(errno);
  }
}

KstStatus pfile_ReadAt(PFile* f, uint64_t offset, void* buf, size_t n, size_t* pnRead) {
  *pnRead = 0;
  // off_t is signed: a larger offset would turn negative in the cast below.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return KST_E_INVALID_ARG;
  if (psys_internal_Fails(PSysCall::Read)) return psys_StatusFromErrno(errno);
  for (;;) {
    ssize_t r = ::pread(psys_Fd(f->fd), buf, n, static_cast<off_t>(offset));
    if (r >= 0) {
      *pnRead = static_cast<size_t>(r);
      return KST_OK;
    }
    if (errno != EINTR) return psys_StatusFromErrno(errno);
  }
}

KstStatus pfile_Write(PFile* f, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  // A write may take only part of the data: of 10 bytes with 4 taken, p moves on 4 and 6 remain.
  // After an error the bytes already taken stay in the file.
  while (n > 0) {
    ssize_t w = psys_write(psys_Fd(f->fd), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return psys_StatusFromErrno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return KST_OK;
}

KstStatus pfile_Flush(PFile* f) {
  return psys_fsync(psys_Fd(f->fd)) == 0 ? KST_OK : psys_StatusFromErrno(errno);
}

KstStatus pfile_Size(PFile* f, uint64_t* out) {
  struct stat st;
  if (::fstat(psys_Fd(f->fd), &st) != 0) return psys_StatusFromErrno(errno);
  *out = static_cast<uint64_t>(st.st_size);
  return KST_OK;
}

KstStatus pfile_Close(PFilePtr* f) {
  if (!*f) return KST_OK;
  // close is the only call that reports this; the descriptor is gone whatever it says.
  int fd = static_cast<int>((*f)->fd.release());
  f->reset();
  return ::close(fd) == 0 || errno == EINTR ? KST_OK : psys_StatusFromErrno(errno);
}

PFileKind pfile_KindOf(const std::string& path, bool bFollowLinks) {
  struct stat st;
  // A dangling link is None when followed and Link when not; any other failure, such as a denied
  // folder, also reads as None.
  if ((bFollowLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return PFileKind::None;
  if (S_ISREG(st.st_mode)) return PFileKind::File;
  if (S_ISDIR(st.st_mode)) return PFileKind::Directory;
  if (S_ISLNK(st.st_mode)) return PFileKind::Link;
  return PFileKind::Other;
}

KstStatus pfile_Canonical(const std::string& path, std::string* out) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return psys_StatusFromErrno(errno);
  *out = r;
  std::free(r);
  return KST_OK;
}

KstStatus pfile_HardLink(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? KST_OK : psys_StatusFromErrno(errno);
}

KstStatus pfile_GetMode(const std::string& path, uint32_t* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return psys_StatusFromErrno(errno);
  *out = static_cast<uint32_t>(st.st_mode & 07777);
  return KST_OK;
}

KstStatus pfile_SetMode(const std::string& path, uint32_t mode) {
  // A raw st_mode such as 0100644 is refused for its file type bits; values from pfile_GetMode are
  // already masked and pass.
  if (mode & ~07777u) return KST_E_INVALID_ARG;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return psys_StatusFromErrno(errno);
  return KST_OK;
}

// ---- Files in folders every account may write: O_NOFOLLOW and O_NONBLOCK at the open, the
// kind and link count checked on the open descriptor.

KstStatus pfile_OpenUntrusted(const std::string& path, PFilePtr* out, uint64_t* pnSize, bool bWrite) {
  out->reset();
  *pnSize = 0;
  PHandle fd(psys_open(path.c_str(), (bWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) return errno == ELOOP ? KST_E_ACCESS_DENIED : psys_StatusFromErrno(errno);
  struct stat st {};
  if (::fstat(psys_Fd(fd), &st) != 0) return psys_StatusFromErrno(errno);
  // A second hard link means the same file is reachable under another name, and a count of 0 means
  // its name is already gone. Checking the descriptor rather than the path keeps a later swap of
  // the name from mattering.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return KST_E_ACCESS_DENIED;
  // Reads wait again as for any file (a regular file never blocks anyway).
  const int fl = ::fcntl(psys_Fd(fd), F_GETFL);
  if (fl >= 0) ::fcntl(psys_Fd(fd), F_SETFL, fl & ~O_NONBLOCK);
  PFile* f = new (std::nothrow) PFile{std::move(fd)};
  if (!f) return KST_E_FAIL;
  *pnSize = static_cast<uint64_t>(st.st_size);
  out->reset(f);
  return KST_OK;
}


// Overwrites from offset 0 and cuts the old tail last: 4 bytes over a 10-byte file replace bytes 0
// to 3, then the size becomes 4. The inode and mode stay, but a failure midway leaves new and old
// bytes mixed. Linux ignores pwrite's offset on an O_APPEND descriptor, so an append handle does
// not fit here.
KstStatus pfile_ReplaceContents(PFile* f, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::pwrite(psys_Fd(f->fd), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return psys_StatusFromErrno(errno);
    }
    done += static_cast<size_t>(w);
  }
  return ::ftruncate(psys_Fd(f->fd), static_cast<off_t>(data.size())) == 0 ? KST_OK : psys_StatusFromErrno(errno);
}
