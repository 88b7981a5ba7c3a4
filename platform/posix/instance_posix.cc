// POSIX backend of the instance lock: flock(LOCK_EX | LOCK_NB) on a 0600 file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/instance.h"
#include "platform/posix/syscall_table.h"
#include "platform/runtime_dir.h"

struct PInstanceLock {
  PHandle fd;  // closing it ends the flock
};

void PInstanceLockReleaser::operator()(PInstanceLock* l) const { delete l; }

KstStatus pinst_Acquire(const std::string& name, PInstanceLockPtr* out, PrtScope scope) {
  out->reset();
  if (!prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus r = prt_GetScopeDir(scope, &dir);
  if (r != KST_OK) return r;
  std::string path = dir + "/" + name + ".instance";
  PHandle owner(psys_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!owner.valid()) return errno == EACCES || errno == EPERM ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  const int fd = psys_Fd(owner);
  (void)::fchmod(fd, 0600);  // a file left by an older build may be wider
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? KST_E_BUSY : KST_E_FAIL;
  PInstanceLock* l = new (std::nothrow) PInstanceLock{std::move(owner)};
  if (!l) return KST_E_FAIL;
  out->reset(l);
  return KST_OK;
}
