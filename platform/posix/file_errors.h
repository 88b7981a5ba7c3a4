// Private to the POSIX file backend: the one translator from errno to a status code (it also
// records the number for pfile_LastError) and an owner for file descriptors.
#pragma once
#include <unistd.h>

#include "common/status.h"

KstStatus pfile_internal_FromErrno(int nError);

struct PFileFd {
  int fd = -1;
  explicit PFileFd(int f) : fd(f) {}
  ~PFileFd() { if (fd >= 0) ::close(fd); }
  PFileFd(const PFileFd&) = delete;
  PFileFd& operator=(const PFileFd&) = delete;
  int release() { int f = fd; fd = -1; return f; }
};
