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
#include "platform/posix/file_errors.h"

namespace {

// Removes every entry of the open directory `fd`; goes on past failures and returns the
// first errno met (0 when all went).
int remove_contents(int fd) {
  int dupfd = ::dup(fd);
  if (dupfd < 0) return errno;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    int e = errno;
    ::close(dupfd);
    return e;
  }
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
      PFileFd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        if (!first) first = errno;
        continue;
      }
      // A directory without write permission for its owner could not be emptied.
      if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
        ::fchmod(sub.fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
      int e = remove_contents(sub.fd);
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
  PFileFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return pfile_internal_FromErrno(errno);
  int e = remove_contents(fd.fd);
  return e ? pfile_internal_FromErrno(e) : KST_OK;
}

KstStatus pfile_DeleteTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? KST_OK : pfile_internal_FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return pfile_internal_FromErrno(errno);
    return KST_OK;
  }
  PFileFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return pfile_internal_FromErrno(errno);
  int e = remove_contents(fd.fd);
  if (e) return pfile_internal_FromErrno(e);
  if (::rmdir(path.c_str()) != 0) return pfile_internal_FromErrno(errno);
  return KST_OK;
}
