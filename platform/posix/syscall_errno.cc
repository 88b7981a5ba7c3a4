// The POSIX backend's one translator from errno to a status code.
#include <cerrno>

#include "platform/posix/syscall_table.h"

namespace {
thread_local int t_nLastErrno = 0;
}

KstStatus psys_StatusFromErrno(int e) {
  t_nLastErrno = e;
  switch (e) {
    case ENOENT: case ENOTDIR: return KST_E_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return KST_E_ACCESS_DENIED;
    case EEXIST: case ENOTEMPTY: return KST_E_EXISTS;
    case EINVAL: case EISDIR: case ENAMETOOLONG: return KST_E_INVALID_ARG;
    default: return KST_E_FAIL;
  }
}

int psys_LastErrno() { return t_nLastErrno; }
