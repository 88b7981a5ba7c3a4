// POSIX backend of platform/file.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace {

KstStatus from_errno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return KST_E_NOT_FOUND;
    case EACCES: case EPERM: return KST_E_ACCESS_DENIED;
    case EEXIST: return KST_E_EXISTS;
    default: return KST_E_FAIL;
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

KstStatus pfile_Stat(const std::string& path, PFileIdentity* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  out->nDevice = st.st_dev;
  out->nInode = st.st_ino;
  out->nSize = static_cast<uint64_t>(st.st_size);
  out->nChangeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out->nModifyTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return KST_OK;
}

KstStatus pfile_ReadAll(const std::string& path, std::string* out) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return from_errno(errno);
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  return KST_OK;
}

KstStatus pfile_ReplaceAtomic(const std::string& path, std::string_view data) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  Fd f(fd);
  bool ok = write_all(fd, data.data(), data.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return from_errno(e);
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return KST_OK;
}
