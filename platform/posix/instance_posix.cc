// POSIX backend of the instance lock: flock(LOCK_EX | LOCK_NB) on a 0600 file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/instance.h"
#include "platform/runtime_dir.h"

struct PInstanceLock {
  int fd = -1;
};

void PInstanceLockReleaser::operator()(PInstanceLock* l) const {
  if (!l) return;
  if (l->fd >= 0) ::close(l->fd);
  delete l;
}

KstStatus pinst_Acquire(const std::string& name, PInstanceLockPtr* out) {
  out->reset();
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus r = prt_GetRuntimeDir(&dir);
  if (r != KST_OK) return r;
  std::string path = dir + "/" + name + ".instance";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EACCES || errno == EPERM ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  (void)::fchmod(fd, 0600);  // a file left by an older build may be wider
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? KST_E_BUSY : KST_E_FAIL;
  }
  PInstanceLock* l = new (std::nothrow) PInstanceLock{fd};
  if (!l) {
    ::close(fd);
    return KST_E_FAIL;
  }
  out->reset(l);
  return KST_OK;
}
