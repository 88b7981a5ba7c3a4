// POSIX backend of pfile_ReplaceAtomicParts and pfile_SyncFile: the new version is written to
// a temporary file beside the target with gathered writes, stamped with the fine clock,
// flushed when asked (or when nothing older can stand in for it) and renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "platform/file.h"
#include "platform/posix/syscall_table.h"

namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void to_identity(const struct stat& st, PFileIdentity* out) {
  out->nDevice = st.st_dev;
  out->nInode = st.st_ino;
  out->nSize = static_cast<uint64_t>(st.st_size);
  out->nChangeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out->nModifyTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Writes every part in order, IOV_MAX parts per call, resuming after short writes.
bool write_parts(int fd, std::span<const std::string_view> parts) {
  std::vector<struct iovec> iov;
  size_t i = 0, off = 0;  // the next byte to write: parts[i][off]
  while (i < parts.size()) {
    iov.clear();
    for (size_t k = i; k < parts.size() && iov.size() < IOV_MAX; ++k) {
      size_t skip = k == i ? off : 0;
      if (parts[k].size() > skip)
        iov.push_back({const_cast<char*>(parts[k].data() + skip), parts[k].size() - skip});
    }
    if (iov.empty()) break;
    ssize_t w = psys_writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (i < parts.size() && left >= parts[i].size() - off) {
      left -= parts[i].size() - off;
      ++i;
      off = 0;
    }
    off += left;
  }
  return true;
}

bool sync_dir(const std::string& dir) {
  PHandle d(psys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return psys_Fd(d) >= 0 && psys_fsync(psys_Fd(d)) == 0;
}

}  // namespace

KstStatus pfile_ReplaceAtomicParts(const std::string& path, std::span<const std::string_view> parts,
                                   uint32_t nFlags, PFileIdentity* outId) {
  const bool bSync = (nFlags & PFILE_REPLACE_SYNC) != 0;
  mode_t mode = 0644;
  struct stat st;
  const bool bExisted = ::stat(path.c_str(), &st) == 0;
  if (bExisted) mode = st.st_mode & 07777;
  // A read-only file stays as it is: the rename would need only the directory's permission.
  if (bExisted && pfile_internal_IsReadOnly(path, st.st_mode)) return psys_StatusFromErrno(EACCES);
  if (nFlags & PFILE_REPLACE_PRIVATE) mode = 0600;

  std::string tmp = path + ".XXXXXX";
  int fd = psys_mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return psys_StatusFromErrno(errno);
  PHandle f(fd);
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  bool ok = write_parts(fd, parts) && ::fchmod(fd, mode) == 0 && ::futimens(fd, times) == 0 &&
            ((!bSync && bExisted) || psys_fsync(fd) == 0);
  if (!ok || psys_rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return psys_StatusFromErrno(e);
  }
  if (bSync) sync_dir(dir_of(path));  // the rename is done: a failure here loses no data
  if (outId) {
    // The renamed inode's own status, its change time after the rename included.
    if (::fstat(fd, &st) != 0) return psys_StatusFromErrno(errno);
    to_identity(st, outId);
  }
  return KST_OK;
}

KstStatus pfile_SyncFile(const std::string& path) {
  PHandle f(psys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (psys_Fd(f) < 0 || psys_fsync(psys_Fd(f)) != 0) return psys_StatusFromErrno(errno);
  sync_dir(dir_of(path));
  return KST_OK;
}
