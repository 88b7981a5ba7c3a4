// Removal of directory trees. Works on descriptors (openat/unlinkat) with O_NOFOLLOW so that
// a symbolic link inside the tree is removed as a link and never leads outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/posix/syscall_table.h"

namespace {

// Removes every entry of the open directory `fd`; goes on past failures and returns the
// first errno met (0 when all went).
int remove_contents(int fd) {
  PHandle dupfd(::dup(fd));
  if (!dupfd.valid()) return errno;
  DIR* d = ::fdopendir(psys_Fd(dupfd));
  if (!d) return errno;
  dupfd.release();  // the directory stream owns it now
  std::vector<std::string> names;
  int first = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno) first = errno;
  ::closedir(d);

  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first) first = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      PHandle sub(psys_openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (psys_Fd(sub) < 0) {
        if (!first) first = errno;
        continue;
      }
      // A directory without write permission for its owner could not be emptied.
      if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
        ::fchmod(psys_Fd(sub), (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
      int e = remove_contents(psys_Fd(sub));
      if (e && !first) first = e;
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = errno;
    }
  }
  return first;
}

}  // namespace

KstStatus pfile_DeleteContents(const std::string& path) {
  PHandle fd(psys_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (psys_Fd(fd) < 0) return psys_StatusFromErrno(errno);
  int e = remove_contents(psys_Fd(fd));
  return e ? psys_StatusFromErrno(e) : KST_OK;
}

KstStatus pfile_DeleteTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? KST_OK : psys_StatusFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return psys_StatusFromErrno(errno);
    return KST_OK;
  }
  PHandle fd(psys_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (psys_Fd(fd) < 0) return psys_StatusFromErrno(errno);
  int e = remove_contents(psys_Fd(fd));
  if (e) return psys_StatusFromErrno(e);
  if (::rmdir(path.c_str()) != 0) return psys_StatusFromErrno(errno);
  return KST_OK;
}
