// Private to the POSIX backend: the call table that every file, registry, process and library
// call of the backend goes through, the one translator from errno to a status code, and the
// descriptor helpers of PHandle.
//
// A test replaces an entry of psys_Table() (or arms a failure through platform/syscall.h);
// the wrappers below first count the call and fail it when a failure is armed.
#pragma once
#include <spawn.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>

#include "common/status.h"
#include "platform/handle.h"
#include "platform/syscall.h"

struct PSysTable {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  ssize_t (*writev)(int fd, const iovec* iov, int n);
  int (*mkostemp)(char* pattern, int flags);
  int (*rename)(const char* from, const char* to);
  int (*fsync)(int fd);
  int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  void* (*dlopen)(const char* path, int flags);
};

// The table in use; entries may be replaced by tests (restore them afterwards).
PSysTable& psys_Table();

// True when this call of `call` is to fail; sets errno to the armed error then. Counts it.
bool psys_internal_Fails(PSysCall call);

// The wrappers the backend calls instead of the system's functions. A failed call returns what
// the system's function returns on failure, with errno set.
int psys_open(const char* path, int flags, mode_t mode = 0);
int psys_openat(int dirfd, const char* path, int flags, mode_t mode = 0);
ssize_t psys_read(int fd, void* buf, size_t n);
ssize_t psys_write(int fd, const void* buf, size_t n);
ssize_t psys_pwrite(int fd, const void* buf, size_t n, off_t offset);
ssize_t psys_writev(int fd, const iovec* iov, int n);
int psys_mkostemp(char* pattern, int flags);  // an Open
int psys_rename(const char* from, const char* to);
int psys_fsync(int fd);
int psys_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
void* psys_dlopen(const char* path, int flags);

// The one errno translator of the backend: KST_E_NOT_FOUND (missing path or parent),
// KST_E_ACCESS_DENIED, KST_E_EXISTS, KST_E_INVALID_ARG, else KST_E_FAIL. It also records the
// number as this thread's last error (psys_LastErrno, behind pfile_LastError).
KstStatus psys_StatusFromErrno(int nError);
int psys_LastErrno();

// Whether a file with these mode bits is read-only for this process (file_posix.cc): atomic
// replaces refuse such a file.
bool pfile_internal_IsReadOnly(const std::string& path, unsigned mode);

// The descriptor inside a handle.
inline int psys_Fd(const PHandle& h) { return static_cast<int>(h.get()); }
