// POSIX backend of pfile_LockExclusive: flock on the side file "<path>.lock". flock has no
// time-out of its own, so a bounded wait polls with a growing pause; an unbounded one blocks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "platform/file.h"
#include "platform/posix/file_errors.h"

struct PFileLock {
  int fd = -1;
};

void PFileLockReleaser::operator()(PFileLock* l) const {
  if (!l) return;
  if (l->fd >= 0) ::close(l->fd);  // closing the last descriptor ends the flock
  delete l;
}

namespace {

// The side file, made 0644 whatever the umask, so that every account that may write the
// file can also take its lock (flock needs only a read descriptor).
int open_side_file(const std::string& lockPath) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  for (;;) {
    int fd = ::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    fd = ::open(lockPath.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;  // ENOENT: removed in between, make it again
  }
}

// True when the locked descriptor is still the file at lockPath: a holder may have removed
// the side file, and a lock on a removed file excludes nobody.
bool still_linked(int fd, const std::string& lockPath) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(lockPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

KstStatus pfile_LockExclusive(const std::string& path, uint32_t nTimeoutMs, PFileLockPtr* out) {
  out->reset();
  const std::string lockPath = path + ".lock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    PFileFd f(open_side_file(lockPath));
    if (f.fd < 0) return pfile_internal_FromErrno(errno);
    for (;;) {
      int op = nTimeoutMs == PFILE_WAIT_INFINITE ? LOCK_EX : LOCK_EX | LOCK_NB;
      if (::flock(f.fd, op) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return pfile_internal_FromErrno(errno);
      if (std::chrono::steady_clock::now() >= deadline) return KST_E_BUSY;
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(1)) pause *= 2;
    }
    if (still_linked(f.fd, lockPath)) {
      PFileLock* l = new (std::nothrow) PFileLock{f.fd};
      if (!l) return KST_E_FAIL;
      f.release();
      out->reset(l);
      return KST_OK;
    }
  }
}
