// POSIX backend of pfile_LockExclusive: flock on the directory that holds the file. flock has
// no time-out of its own, so a bounded wait polls with a growing pause; an unbounded one blocks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "platform/file.h"
#include "platform/posix/syscall_table.h"

struct PFileLock {
  PHandle fd;  // closing the last descriptor ends the flock
};

void PFileLockReleaser::operator()(PFileLock* l) const { delete l; }

KstStatus pfile_LockExclusive(const std::string& path, uint32_t nTimeoutMs, PFileLockPtr* out) {
  out->reset();
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  PHandle f(psys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (psys_Fd(f) < 0) return psys_StatusFromErrno(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int op = nTimeoutMs == PFILE_WAIT_INFINITE ? LOCK_EX : LOCK_EX | LOCK_NB;
    if (::flock(psys_Fd(f), op) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return psys_StatusFromErrno(errno);
    if (std::chrono::steady_clock::now() >= deadline) return KST_E_BUSY;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(1)) pause *= 2;
  }
  PFileLock* l = new (std::nothrow) PFileLock{std::move(f)};
  if (!l) return KST_E_FAIL;
  out->reset(l);
  return KST_OK;
}
