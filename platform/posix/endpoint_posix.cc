// POSIX backend of platform/endpoint.h: a listening UNIX socket per endpoint, served by one
// background thread that answers one request per connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/endpoint.h"
#include "platform/posix/syscall_table.h"
#include "platform/runtime_dir.h"

namespace {

// A requester that stalls mid-request holds up the endpoint's thread at most this long.
constexpr int kServerIoTimeoutMs = 1000;
constexpr int kCreateLockMs = 2000;

using Fd = PHandle;

// Fills both the path text and the socket address for a class name. The name is checked before it
// is joined to the directory, and a failure returns with `*out` untouched.
KstStatus socket_path(const std::string& className, std::string* out, sockaddr_un* addr,
                      PrtScope scope) {
  if (!prt_IsValidObjectName(className)) return KST_E_INVALID_ARG;
  std::string dir;
  KstStatus s = prt_GetScopeDir(scope, &dir);
  if (kst_failed(s)) return s;
  std::string path = dir + "/" + className + ".sock";
  // sun_path is a fixed array that must also hold the terminating zero, so a path exactly as long
  // as the array is already refused instead of being cut.
  if (path.size() >= sizeof(addr->sun_path)) return KST_E_INVALID_ARG;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *out = path;
  return KST_OK;
}

// A recv or send that runs out of time returns -1 with EAGAIN, which read_all and write_all treat
// as failure, so a silent peer ends the exchange.
void set_io_timeout(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stream socket may deliver a message in pieces, so this loops until n bytes have arrived. False
// covers an error, a time-out and a peer that closed early; the buffer may then be partly filled.
bool read_all(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by default
    // end the whole process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Connects to the class's socket: the fd, or -1 with errno set.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  PHandle owner(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Closing the descriptor may change errno, and ep_SendRequest reads errno to tell a missing
    // endpoint from other failures, so connect's value is kept across the reset.
    int e = errno;
    owner.reset();
    errno = e;
    return -1;
  }
  return static_cast<int>(owner.release());
}

}  // namespace

// State shared by the owner and the serving thread. The thread holds a plain pointer to it, so the
// object must stay at one address and outlive the thread; EndpointDeleter joins before it frees.
struct Endpoint {
  std::string path;
  // Device and inode of the socket file as bound. They stay 0 until ep_Create has bound the
  // socket, so cleanup after an earlier failure does not match somebody else's file.
  dev_t dev = 0;
  ino_t ino = 0;
  Fd listenFd;
  // A pipe that wakes poll for shutdown: the deleter writes one byte to stopWrite and Serve
  // returns once stopRead reports anything.
  Fd stopRead, stopWrite;
  SyncHandle closeEvent;
  uid_t ownerUid = 0;
  std::thread thread;

  void Serve();
  void Answer(int conn);
};

// Reads one request and sends back a single byte. A request is one code byte, a four-byte
// little-endian length and the payload. A peer that closes without sending, as ep_Exists does,
// fails the header read and gets no answer.
void Endpoint::Answer(int conn) {
  set_io_timeout(conn, kServerIoTimeoutMs);
  unsigned char header[5];
  if (!read_all(conn, header, sizeof header)) return;
  // Bytes 05 01 00 00 give 5 + 256 = 261. The top byte is widened to unsigned first, because
  // shifting it by 24 as an int could reach the sign bit.
  uint32_t len = header[1] | (header[2] << 8) | (header[3] << 16) | (static_cast<uint32_t>(header[4]) << 24);
  uint8_t answer = EP_ANSWER_UNKNOWN;
  // The length comes from the peer, so it is checked before memory is reserved for it. A longer
  // request is not read any further and is answered with EP_ANSWER_UNKNOWN.
  if (len <= EP_MAX_PAYLOAD) {
    std::string payload(len, '\0');
    if (len > 0 && !read_all(conn, payload.data(), len)) return;
    if (header[0] == EP_REQUEST_CLOSE && len == 0) {
      ucred cred{};
      socklen_t cl = sizeof cred;
      // SO_PEERCRED gives the user id the kernel recorded for the peer, not one the peer claims.
      // Root and the endpoint's owner may close it; if the lookup fails, the request is refused.
      bool bAllowed = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 &&
                      (cred.uid == 0 || cred.uid == ownerUid);
      if (bAllowed) {
        answer = sync_SetEvent(closeEvent.get()) == KST_OK ? EP_ANSWER_ACCEPTED : EP_ANSWER_REFUSED;
      } else {
        answer = EP_ANSWER_REFUSED;
      }
    }
  }
  write_all(conn, &answer, 1);
}

// Runs on the endpoint's own thread and handles connections one after another, so a second
// requester waits in the listen backlog until the first has its answer.
void Endpoint::Serve() {
  for (;;) {
    pollfd fds[2] = {{psys_Fd(listenFd), POLLIN, 0}, {psys_Fd(stopRead), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so waiting connections cannot put off a shutdown.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      Fd conn(::accept4(psys_Fd(listenFd), nullptr, nullptr, SOCK_CLOEXEC));
      if (psys_Fd(conn) >= 0) Answer(psys_Fd(conn));
    }
  }
}

void EndpointDeleter::operator()(Endpoint* p) const {
  if (!p) return;
  // The thread exists only if ep_Create got as far as starting it; after an earlier failure there
  // is nobody to wake and the pipe may not exist.
  if (p->thread.joinable()) {
    char c = 'x';
    (void)!::write(psys_Fd(p->stopWrite), &c, 1);
    // Serve still uses the object's descriptors and event, so it must have returned before the
    // delete below.
    p->thread.join();
  }
  // Remove the socket file only while it is still ours: a successor may have replaced it.
  struct stat st;
  if (::lstat(p->path.c_str(), &st) == 0 && st.st_dev == p->dev && st.st_ino == p->ino) {
    ::unlink(p->path.c_str());
  }
  delete p;
}

// Takes the lock, probes for a live owner, clears a stale socket, binds, listens and starts the
// thread, in that order. `*out` is set only on success. On a failure `ep` is destroyed before
// `guard`, being declared later, so its socket file is removed while the lock is still held.
KstStatus ep_Create(const std::string& className, EndpointHandle* out, PrtScope scope) {
  if (!out) return KST_E_INVALID_ARG;
  std::string path;
  sockaddr_un addr;
  KstStatus ps = socket_path(className, &path, &addr, scope);
  if (kst_failed(ps)) return ps;
  // Two owners starting at once must not both decide the socket is stale and replace it.
  // Mode 0600: no other account can open the lock file, so none can hold it and keep the
  // owner from making its endpoint.
  Fd guard(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (psys_Fd(guard) < 0) return errno == EACCES || errno == EPERM ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  (void)::fchmod(psys_Fd(guard), 0600);  // a file left by an older build may be wider
  // flock has no time limit of its own, so the lock is tried every 5 ms until kCreateLockMs has
  // passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreateLockMs);
  while (::flock(psys_Fd(guard), LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return KST_E_BUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // A successful connect proves that a process is listening. A file left behind by a dead owner
    // refuses the connection, and only then may it be unlinked.
    Fd probe(connect_to(addr));
    if (psys_Fd(probe) >= 0) return KST_E_EXISTS;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return KST_E_FAIL;  // something else holds the name: leave it
    // bind fails with EADDRINUSE if the path exists, even when no process uses the socket any
    // more.
    if (::unlink(path.c_str()) != 0) return KST_E_ACCESS_DENIED;
  }
  EndpointHandle ep(new Endpoint);
  ep->path = path;
  ep->ownerUid = ::geteuid();
  ep->listenFd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (psys_Fd(ep->listenFd) < 0) return KST_E_FAIL;
  if (::bind(psys_Fd(ep->listenFd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EACCES ? KST_E_ACCESS_DENIED : KST_E_FAIL;
  }
  // bind has just created the file; its identity is recorded so that the deleter can recognise it
  // later.
  if (::lstat(path.c_str(), &st) != 0) return KST_E_FAIL;
  ep->dev = st.st_dev;
  ep->ino = st.st_ino;
  // Every account may connect: to see that the owner runs, or to be told it may not close it.
  ::chmod(path.c_str(), 0666);
  if (::listen(psys_Fd(ep->listenFd), 16) != 0) return KST_E_FAIL;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return KST_E_FAIL;
  ep->stopRead.reset(pipefd[0]);
  ep->stopWrite.reset(pipefd[1]);
  KstStatus s = sync_CreateEvent(true, false, &ep->closeEvent);
  if (kst_failed(s)) return s;
  try {
    Endpoint* raw = ep.get();
    // Starting a thread can throw, which is turned into a status here. The lambda takes the raw
    // pointer because moving `ep` to the caller changes the handle, not the address of the
    // Endpoint.
    ep->thread = std::thread([raw] { raw->Serve(); });
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
  *out = std::move(ep);
  return KST_OK;
}

// Tests for a listener by connecting, not by looking for the file, so a stale socket counts as
// absent. An invalid name or any other connect failure also gives false.
bool ep_Exists(const std::string& className, PrtScope scope) {
  std::string path;
  sockaddr_un addr;
  if (kst_failed(socket_path(className, &path, &addr, scope))) return false;
  Fd fd(connect_to(addr));
  return psys_Fd(fd) >= 0;
}

// KST_OK means that an answer byte arrived, not that the request was granted; the caller must look
// at `*pAnswer`, which may be null if the answer does not matter.
KstStatus ep_SendRequest(const std::string& className, uint8_t code, std::string_view payload,
                         uint8_t* pAnswer, PrtScope scope) {
  if (payload.size() > EP_MAX_PAYLOAD) return KST_E_INVALID_ARG;
  std::string path;
  sockaddr_un addr;
  KstStatus ps = socket_path(className, &path, &addr, scope);
  if (kst_failed(ps)) return ps;
  Fd fd(connect_to(addr));
  // No file (ENOENT) and a file without a listener (ECONNREFUSED) both mean that no endpoint is
  // running.
  if (psys_Fd(fd) < 0) return (errno == ENOENT || errno == ECONNREFUSED) ? KST_E_NOT_FOUND : KST_E_FAIL;
  set_io_timeout(psys_Fd(fd), EP_CLIENT_TIMEOUT_MS);
  std::string msg(5, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  msg[0] = static_cast<char>(code);
  // Lowest byte first, as Answer decodes it: length 261 is sent as 05 01 00 00.
  for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  msg.append(payload);
  uint8_t answer = 0;
  if (!write_all(psys_Fd(fd), msg.data(), msg.size()) || !read_all(psys_Fd(fd), &answer, 1)) return KST_E_FAIL;
  if (pAnswer) *pAnswer = answer;
  return KST_OK;
}

// KST_OK means that the owner's close event was set; the owner may still be running when this
// returns.
KstStatus ep_RequestClose(const std::string& className, PrtScope scope) {
  uint8_t answer = 0;
  KstStatus s = ep_SendRequest(className, EP_REQUEST_CLOSE, {}, &answer, scope);
  if (kst_failed(s)) return s;
  if (answer == EP_ANSWER_ACCEPTED) return KST_OK;
  return answer == EP_ANSWER_REFUSED ? KST_E_ACCESS_DENIED : KST_E_FAIL;
}

// The event still belongs to the endpoint and must not be used after the endpoint is destroyed.
SyncObject* ep_CloseEvent(Endpoint* ep) { return ep ? ep->closeEvent.get() : nullptr; }
