// POSIX backend of platform/endpoint_channel.h: UNIX stream sockets in the runtime directory,
// peers by SO_PEERCRED, frames of a 12-byte header (magic, number, size) and the data.
#include "platform/endpoint_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/runtime_dir.h"

namespace {

constexpr uint32_t kMagic = 0x4B435331u;  // "KCS1": guards against a stray writer
constexpr uint32_t kBodyTimeoutMs = 2000; // a begun frame must end within this

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t GetLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool MakeAddr(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// 1: ready, 0: time-out, -1: failure. A deadline of INT64_MAX never comes.
int WaitFd(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline == INT64_MAX ? -1 : deadline - NowMs();
    if (left > INT32_MAX) left = INT32_MAX;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, deadline == INT64_MAX ? -1 : left > 0 ? int(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

// Reads exactly n bytes before the deadline. KST_E_NOT_FOUND at a clean close before any byte.
KstStatus ReadExact(int fd, unsigned char* buf, size_t n, int64_t deadline, bool* gotAny) {
  size_t done = 0;
  while (done < n) {
    int w = WaitFd(fd, POLLIN, deadline);
    if (w < 0) return KST_E_FAIL;
    if (w == 0) return KST_E_TIMEOUT;
    ssize_t r = recv(fd, buf + done, n - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return errno == ECONNRESET ? KST_E_NOT_FOUND : KST_E_FAIL;
    if (r == 0) return KST_E_NOT_FOUND;
    done += size_t(r);
    *gotAny = true;
  }
  return KST_OK;
}

int ConnectPath(const std::string& path) {
  sockaddr_un addr{};
  if (!MakeAddr(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Removes the socket file only while it is the one this listener bound.
void CloseListener(PChanListener& l) {
  if (l.wakeFd >= 0) close(l.wakeFd);
  l.wakeFd = -1;
  if (l.fd < 0) return;
  struct stat st{};
  if (lstat(l.path.c_str(), &st) == 0 && uint64_t(st.st_dev) == l.nDevice &&
      uint64_t(st.st_ino) == l.nInode)
    unlink(l.path.c_str());
  close(l.fd);
  l.fd = -1;
}

}  // namespace

PChanListener::PChanListener(PChanListener&& o) noexcept
    : fd(o.fd), wakeFd(o.wakeFd), path(std::move(o.path)), nDevice(o.nDevice), nInode(o.nInode) {
  o.fd = -1;
  o.wakeFd = -1;
  o.path.clear();
}
PChanListener& PChanListener::operator=(PChanListener&& o) noexcept {
  if (this != &o) {
    CloseListener(*this);
    fd = o.fd;
    wakeFd = o.wakeFd;
    path = std::move(o.path);
    nDevice = o.nDevice;
    nInode = o.nInode;
    o.fd = -1;
    o.wakeFd = -1;
    o.path.clear();
  }
  return *this;
}
PChanListener::~PChanListener() { CloseListener(*this); }

PChanConn::PChanConn(PChanConn&& o) noexcept : fd(o.fd) { o.fd = -1; }
PChanConn& PChanConn::operator=(PChanConn&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}
PChanConn::~PChanConn() {
  if (fd >= 0) close(fd);
  fd = -1;
}

KstStatus pchan_PathOf(const std::string& name, std::string* out) {
  if (!out || !prt_IsValidObjectName(name)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus s = prt_GetRuntimeDir(&dir);
  if (s != KST_OK) return s;
  *out = dir + "/" + name + ".sock";
  return KST_OK;
}

KstStatus pchan_Listen(const std::string& name, PChanListener* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  KstStatus s = pchan_PathOf(name, &path);
  if (s != KST_OK) return s;
  sockaddr_un addr{};
  if (!MakeAddr(path, &addr)) return KST_E_INVALID_ARG;
  int probe = ConnectPath(path);
  if (probe >= 0) {
    close(probe);
    return KST_E_EXISTS;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KST_E_FAIL;
  unlink(path.c_str());  // nobody accepts there: a file left by a process that died
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return e == EACCES ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  }
  // Every account may connect; what a peer may ask is decided by its SO_PEERCRED account.
  chmod(path.c_str(), 0666);
  if (listen(fd, 16) != 0) {
    close(fd);
    unlink(path.c_str());
    return KST_E_FAIL;
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    close(fd);
    return KST_E_FAIL;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    unlink(path.c_str());
    return KST_E_FAIL;
  }
  *out = PChanListener();
  out->fd = fd;
  out->wakeFd = wake;
  out->path = path;
  out->nDevice = uint64_t(st.st_dev);
  out->nInode = uint64_t(st.st_ino);
  return KST_OK;
}

KstStatus pchan_Accept(PChanListener& listener, uint32_t timeoutMs, PChanConn* out,
                       PChanPeer* peer) {
  if (listener.fd < 0 || !out) return KST_E_INVALID_ARG;
  int64_t deadline = timeoutMs == PCHAN_INFINITE ? INT64_MAX : NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline == INT64_MAX ? -1 : deadline - NowMs();
    if (left > INT32_MAX) left = INT32_MAX;
    pollfd p[2] = {{listener.fd, POLLIN, 0}, {listener.wakeFd, POLLIN, 0}};
    int r = poll(p, listener.wakeFd >= 0 ? 2 : 1, deadline == INT64_MAX ? -1 : left > 0 ? int(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return KST_E_FAIL;
    if (r == 0) return KST_E_TIMEOUT;
    if (listener.wakeFd >= 0 && (p[1].revents & POLLIN)) {
      eventfd_t v;
      (void)eventfd_read(listener.wakeFd, &v);
      return KST_E_TIMEOUT;
    }
    int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return KST_E_FAIL;
    }
    *out = PChanConn();
    out->fd = fd;
    if (peer) {
      if (pchan_GetPeer(*out, peer) != KST_OK) *peer = PChanPeer();
    }
    return KST_OK;
  }
}

void pchan_WakeAccept(PChanListener& listener) {
  if (listener.wakeFd >= 0) (void)eventfd_write(listener.wakeFd, 1);
}

KstStatus pchan_Connect(const std::string& name, PChanConn* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  KstStatus s = pchan_PathOf(name, &path);
  if (s != KST_OK) return s;
  int fd = ConnectPath(path);
  if (fd < 0) return KST_E_NOT_FOUND;
  *out = PChanConn();
  out->fd = fd;
  return KST_OK;
}

KstStatus pchan_GetPeer(const PChanConn& conn, PChanPeer* out) {
  if (conn.fd < 0 || !out) return KST_E_INVALID_ARG;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return KST_E_FAIL;
  out->nUid = cred.uid;
  out->nPid = cred.pid;
  return KST_OK;
}

KstStatus pchan_Send(PChanConn& conn, uint32_t number, const void* data, uint32_t size,
                     uint32_t timeoutMs) {
  if (conn.fd < 0 || size > PCHAN_MAX_DATA || (size && !data)) return KST_E_INVALID_ARG;
  unsigned char frame[12 + PCHAN_MAX_DATA];
  PutLe32(frame, kMagic);
  PutLe32(frame + 4, number);
  PutLe32(frame + 8, size);
  if (size) memcpy(frame + 12, data, size);
  size_t total = 12 + size, done = 0;
  int64_t deadline = NowMs() + timeoutMs;
  while (done < total) {
    int w = WaitFd(conn.fd, POLLOUT, deadline);
    if (w < 0) return KST_E_FAIL;
    if (w == 0) return KST_E_TIMEOUT;
    ssize_t r = send(conn.fd, frame + done, total - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return errno == EPIPE || errno == ECONNRESET ? KST_E_NOT_FOUND : KST_E_FAIL;
    done += size_t(r);
  }
  return KST_OK;
}

KstStatus pchan_Receive(PChanConn& conn, uint32_t timeoutMs, uint32_t* number, std::string* data) {
  if (conn.fd < 0 || !number || !data) return KST_E_INVALID_ARG;
  unsigned char head[12];
  bool gotAny = false;
  int w = WaitFd(conn.fd, POLLIN, timeoutMs == PCHAN_INFINITE ? INT64_MAX : NowMs() + timeoutMs);
  if (w < 0) return KST_E_FAIL;
  if (w == 0) return KST_E_TIMEOUT;
  KstStatus s = ReadExact(conn.fd, head, sizeof head, NowMs() + kBodyTimeoutMs, &gotAny);
  if (s != KST_OK) return gotAny ? KST_E_CORRUPT : s;
  uint32_t size = GetLe32(head + 8);
  if (GetLe32(head) != kMagic || size > PCHAN_MAX_DATA) return KST_E_CORRUPT;
  std::string body(size, '\0');
  if (size) {
    s = ReadExact(conn.fd, reinterpret_cast<unsigned char*>(body.data()), size,
                  NowMs() + kBodyTimeoutMs, &gotAny);
    if (s != KST_OK) return KST_E_CORRUPT;
  }
  *number = GetLe32(head + 4);
  *data = std::move(body);
  return KST_OK;
}

void pchan_Shutdown(PChanConn& conn) {
  if (conn.fd >= 0) shutdown(conn.fd, SHUT_RDWR);
}

bool pchan_Readable(PChanConn& conn) {
  if (conn.fd < 0) return false;
  pollfd p{conn.fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

uint32_t pchan_CurrentUid() { return uint32_t(geteuid()); }
