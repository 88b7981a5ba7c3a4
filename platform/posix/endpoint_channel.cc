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

#include "platform/posix/syscall_table.h"
#include "platform/runtime_dir.h"

namespace {

constexpr uint32_t kMagic = 0x4B435331u;  // "KCS1": guards against a stray writer
constexpr uint32_t kBodyTimeoutMs = 2000; // a begun frame must end within this

// Monotonic time, so setting the wall clock neither shortens nor extends a deadline.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Header numbers travel lowest byte first whatever the machine's byte order: 12 is sent as 0C 00
// 00 00.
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
  // A path that exactly fills sun_path is refused as well, because the terminating zero needs the
  // last byte.
  if (path.size() >= sizeof addr->sun_path) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// 1: ready, 0: time-out, -1: failure. A deadline of INT64_MAX never comes.
int WaitFd(int fd, short events, int64_t deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so signals that interrupt poll cannot
    // stretch the wait. A deadline already passed still polls once with 0 and so finds data that
    // is ready.
    int64_t left = deadline == INT64_MAX ? -1 : deadline - NowMs();
    if (left > INT32_MAX) left = INT32_MAX;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, deadline == INT64_MAX ? -1 : left > 0 ? int(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A hang-up or socket error also counts as ready; the recv or send that follows reports what
    // happened.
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
    // Never blocks, even if the readiness poll reported is gone by now: EAGAIN leads back to the
    // wait, which keeps to the deadline.
    ssize_t r = recv(fd, buf + done, n - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return errno == ECONNRESET ? KST_E_NOT_FOUND : KST_E_FAIL;
    if (r == 0) return KST_E_NOT_FOUND;
    done += size_t(r);
    *gotAny = true;
  }
  return KST_OK;
}

// Returns a descriptor that the caller owns, or -1 for any failure. Until release() the handle
// closes the socket on the early returns.
int ConnectPath(const std::string& path) {
  sockaddr_un addr{};
  if (!MakeAddr(path, &addr)) return -1;
  PHandle fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  if (connect(psys_Fd(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return static_cast<int>(fd.release());
}

}  // namespace

namespace {

// Removes the socket file only while it is the one this listener bound.
void CloseListener(PChanListener& l) {
  // The path may meanwhile belong to another listener that replaced the file, so device and inode
  // are compared with those recorded at bind time before it is unlinked.
  l.hWake.reset();
  if (!l.h.valid()) return;
  struct stat st{};
  if (lstat(l.path.c_str(), &st) == 0 && uint64_t(st.st_dev) == l.nDevice &&
      uint64_t(st.st_ino) == l.nInode)
    unlink(l.path.c_str());
  l.h.reset();
}

}  // namespace

PChanListener::PChanListener(PChanListener&& o) noexcept
    : h(std::move(o.h)), hWake(std::move(o.hWake)), path(std::move(o.path)), nDevice(o.nDevice), nInode(o.nInode) {
  // With an empty path the lstat in CloseListener fails, so the moved-from object cannot remove
  // the socket file that now belongs to this one.
  o.path.clear();
}
PChanListener& PChanListener::operator=(PChanListener&& o) noexcept {
  if (this != &o) {
    // The listener held so far is closed first, and its socket file removed, before its path and
    // inode are overwritten.
    CloseListener(*this);
    h = std::move(o.h);
    hWake = std::move(o.hWake);
    path = std::move(o.path);
    nDevice = o.nDevice;
    nInode = o.nInode;
    o.path.clear();
  }
  return *this;
}
PChanListener::~PChanListener() { CloseListener(*this); }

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
  // A successful connect proves that a live listener holds the name. The probe closes at once, so
  // that listener may accept a connection that ends without a frame. If the connect fails, the
  // file is taken as left over and is removed below, since bind refuses an existing path.
  if (PHandle probe(ConnectPath(path)); probe.valid()) return KST_E_EXISTS;
  PHandle owner(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owner.valid()) return KST_E_FAIL;
  const int fd = psys_Fd(owner);
  unlink(path.c_str());  // nobody accepts there: a file left by a process that died
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == EACCES ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  // Every account may connect; what a peer may ask is decided by its SO_PEERCRED account.
  chmod(path.c_str(), 0666);
  struct stat st{};
  PHandle wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The lstat comes after bind, as it records the identity of the file just made. On failure the
  // file is unlinked here, because no PChanListener owns it yet.
  if (listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0 || !wake.valid()) {
    unlink(path.c_str());
    return KST_E_FAIL;
  }
  *out = PChanListener();
  out->h = std::move(owner);
  out->hWake = std::move(wake);
  out->path = path;
  out->nDevice = uint64_t(st.st_dev);
  out->nInode = uint64_t(st.st_ino);
  return KST_OK;
}

// Waits on the listening socket and the wake event together. A wake-up returns KST_E_TIMEOUT just
// as an elapsed wait does, so a caller that must tell them apart needs a state of its own.
KstStatus pchan_Accept(PChanListener& listener, uint32_t timeoutMs, PChanConn* out,
                       PChanPeer* peer) {
  if (psys_Fd(listener.h) < 0 || !out) return KST_E_INVALID_ARG;
  int64_t deadline = timeoutMs == PCHAN_INFINITE ? INT64_MAX : NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline == INT64_MAX ? -1 : deadline - NowMs();
    if (left > INT32_MAX) left = INT32_MAX;
    pollfd p[2] = {{psys_Fd(listener.h), POLLIN, 0}, {psys_Fd(listener.hWake), POLLIN, 0}};
    int r = poll(p, listener.hWake.valid() ? 2 : 1, deadline == INT64_MAX ? -1 : left > 0 ? int(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return KST_E_FAIL;
    if (r == 0) return KST_E_TIMEOUT;
    // The wake event is looked at before the connection. If both are ready, the connection stays
    // in the backlog for the next call.
    if (listener.hWake.valid() && (p[1].revents & POLLIN)) {
      // Reading resets the event's counter to zero, so several wake-ups before this point end one
      // Accept, not several.
      eventfd_t v;
      (void)eventfd_read(psys_Fd(listener.hWake), &v);
      return KST_E_TIMEOUT;
    }
    int fd = accept4(psys_Fd(listener.h), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The peer may have gone between poll and accept4; the wait goes on with the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return KST_E_FAIL;
    }
    *out = PChanConn();
    out->h.reset(fd);
    if (peer) {
      // Failing to identify the peer does not fail the call: the connection is returned with a
      // default PChanPeer.
      if (pchan_GetPeer(*out, peer) != KST_OK) *peer = PChanPeer();
    }
    return KST_OK;
  }
}

// The event stays set until an Accept reads it, so a wake-up sent while nobody waits ends the next
// call instead of being lost.
void pchan_WakeAccept(PChanListener& listener) {
  if (listener.hWake.valid()) (void)eventfd_write(psys_Fd(listener.hWake), 1);
}

KstStatus pchan_Connect(const std::string& name, PChanConn* out) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  KstStatus s = pchan_PathOf(name, &path);
  if (s != KST_OK) return s;
  int fd = ConnectPath(path);
  // No socket file, a file nobody listens on and a refused permission all give KST_E_NOT_FOUND.
  if (fd < 0) return KST_E_NOT_FOUND;
  *out = PChanConn();
  out->h.reset(fd);
  return KST_OK;
}

// The kernel recorded these credentials when the connection was made; the peer does not send them,
// and a later change of its account does not show here.
KstStatus pchan_GetPeer(const PChanConn& conn, PChanPeer* out) {
  if (psys_Fd(conn.h) < 0 || !out) return KST_E_INVALID_ARG;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(psys_Fd(conn.h), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return KST_E_FAIL;
  out->nUid = cred.uid;
  out->nPid = cred.pid;
  return KST_OK;
}

KstStatus pchan_Send(PChanConn& conn, uint32_t number, const void* data, uint32_t size,
                     uint32_t timeoutMs) {
  if (psys_Fd(conn.h) < 0 || size > PCHAN_MAX_DATA || (size && !data)) return KST_E_INVALID_ARG;
  // Header and data are joined in one buffer so that a single loop sends both: 5 bytes of data
  // make a frame of 17.
  unsigned char frame[12 + PCHAN_MAX_DATA];
  PutLe32(frame, kMagic);
  PutLe32(frame + 4, number);
  PutLe32(frame + 8, size);
  if (size) memcpy(frame + 12, data, size);
  size_t total = 12 + size, done = 0;
  // One deadline covers the whole frame, however many partial sends it takes. After a time-out
  // part of the frame may already be with the peer, whose stream then no longer starts at a frame
  // boundary.
  int64_t deadline = NowMs() + timeoutMs;
  while (done < total) {
    int w = WaitFd(psys_Fd(conn.h), POLLOUT, deadline);
    if (w < 0) return KST_E_FAIL;
    if (w == 0) return KST_E_TIMEOUT;
    // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would by default end the
    // process.
    ssize_t r = send(psys_Fd(conn.h), frame + done, total - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return errno == EPIPE || errno == ECONNRESET ? KST_E_NOT_FOUND : KST_E_FAIL;
    done += size_t(r);
  }
  return KST_OK;
}

// timeoutMs limits only the wait for the first byte. Header and body then get 2000 ms each, so an
// idle connection may be waited on for long while a peer that stops in mid-frame cannot hold the
// caller. The outputs are written only once the whole frame has arrived.
KstStatus pchan_Receive(PChanConn& conn, uint32_t timeoutMs, uint32_t* number, std::string* data) {
  if (psys_Fd(conn.h) < 0 || !number || !data) return KST_E_INVALID_ARG;
  unsigned char head[12];
  bool gotAny = false;
  int w = WaitFd(psys_Fd(conn.h), POLLIN, timeoutMs == PCHAN_INFINITE ? INT64_MAX : NowMs() + timeoutMs);
  if (w < 0) return KST_E_FAIL;
  if (w == 0) return KST_E_TIMEOUT;
  KstStatus s = ReadExact(psys_Fd(conn.h), head, sizeof head, NowMs() + kBodyTimeoutMs, &gotAny);
  // A close before the first byte is an ordinary end, KST_E_NOT_FOUND; a close or time-out after,
  // say, 5 of the 12 header bytes is KST_E_CORRUPT.
  if (s != KST_OK) return gotAny ? KST_E_CORRUPT : s;
  uint32_t size = GetLe32(head + 8);
  // The size comes from the peer, so it is checked before the body is allocated.
  if (GetLe32(head) != kMagic || size > PCHAN_MAX_DATA) return KST_E_CORRUPT;
  std::string body(size, '\0');
  if (size) {
    s = ReadExact(psys_Fd(conn.h), reinterpret_cast<unsigned char*>(body.data()), size,
                  NowMs() + kBodyTimeoutMs, &gotAny);
    if (s != KST_OK) return KST_E_CORRUPT;
  }
  *number = GetLe32(head + 4);
  *data = std::move(body);
  return KST_OK;
}

// Ends both directions but keeps the descriptor open, so a thread waiting on it in poll wakes up
// and sees the end of the connection.
void pchan_Shutdown(PChanConn& conn) {
  if (psys_Fd(conn.h) >= 0) shutdown(psys_Fd(conn.h), SHUT_RDWR);
}

// Also true when the peer has closed, as a hang-up makes poll return too; pchan_Receive then
// reports the close. Nothing is consumed.
bool pchan_Readable(PChanConn& conn) {
  if (psys_Fd(conn.h) < 0) return false;
  pollfd p{psys_Fd(conn.h), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// The effective uid, the same kind that SO_PEERCRED reports, so it can be compared with
// PChanPeer::nUid.
uint32_t pchan_CurrentUid() { return uint32_t(geteuid()); }
