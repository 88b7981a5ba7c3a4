// POSIX backend of platform/service.h: sd_notify, a signalfd watch, the dispatcher, a captured
// child run (posix_spawn with a pipe) and the test listener of the notify socket.
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

uint32_t ControlOf(uint32_t signo) {
  return signo == SIGHUP ? PSVC_CONTROL_INTERROGATE : PSVC_CONTROL_STOP;
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads every pending signal from sfd and hands each to fn.
void DrainSignals(int sfd, const std::function<void(uint32_t)>& fn) {
  signalfd_siginfo si{};
  while (read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
    if (fn) fn(ControlOf(si.ssi_signo));
  }
}

}  // namespace

bool psvc_HasServiceManager() {
  const char* s = getenv("NOTIFY_SOCKET");
  return s && *s;
}

KstStatus psvc_Notify(const std::string& text) {
  int r = sd_notify(0, text.c_str());
  return r > 0 ? KST_OK : KST_E_FAIL;
}

KstStatus psvc_BlockControlSignals() {
  sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? KST_OK : KST_E_FAIL;
}

// ---- Signal watch ------------------------------------------------------------------------------

struct PSvcSignalWatchState {
  int sfd = -1;
  int wakeFd = -1;
  std::thread thread;
  ~PSvcSignalWatchState() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (sfd >= 0) close(sfd);
    if (wakeFd >= 0) close(wakeFd);
  }
};

PSvcSignalWatch::PSvcSignalWatch() = default;
PSvcSignalWatch::PSvcSignalWatch(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch& PSvcSignalWatch::operator=(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch::~PSvcSignalWatch() = default;

KstStatus psvc_StartSignalWatch(std::function<void(uint32_t)> fn, PSvcSignalWatch* out) {
  if (!out) return KST_E_INVALID_ARG;
  out->pState.reset();
  if (psvc_BlockControlSignals() != KST_OK) return KST_E_FAIL;
  auto st = std::make_unique<PSvcSignalWatchState>();
  sigset_t set = ControlSignals();
  st->sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  st->wakeFd = eventfd(0, EFD_CLOEXEC);
  if (st->sfd < 0 || st->wakeFd < 0) return KST_E_FAIL;
  try {
    int sfd = st->sfd, wfd = st->wakeFd;
    st->thread = std::thread([sfd, wfd, fn = std::move(fn)] {
      for (;;) {
        pollfd p[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
        if (p[0].revents) DrainSignals(sfd, fn);
      }
    });
  } catch (...) {
    return KST_E_FAIL;
  }
  out->pState = std::move(st);
  return KST_OK;
}

void psvc_StopSignalWatch(PSvcSignalWatch* watch) {
  if (watch) watch->pState.reset();
}

// ---- Dispatcher --------------------------------------------------------------------------------

KstStatus psvc_RunDispatcher(std::function<void()> serviceMain,
                             std::function<void(uint32_t)> control) {
  if (!psvc_HasServiceManager() || !serviceMain) return KST_E_FAIL;
  if (psvc_BlockControlSignals() != KST_OK) return KST_E_FAIL;
  sigset_t set = ControlSignals();
  int sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  int doneFd = eventfd(0, EFD_CLOEXEC);
  if (sfd < 0 || doneFd < 0) {
    if (sfd >= 0) close(sfd);
    if (doneFd >= 0) close(doneFd);
    return KST_E_FAIL;
  }
  std::thread mainThread;
  try {
    mainThread = std::thread([&serviceMain, doneFd] {
      try {
        serviceMain();
      } catch (...) {
      }
      uint64_t one = 1;
      (void)!write(doneFd, &one, sizeof one);
    });
  } catch (...) {
    close(sfd);
    close(doneFd);
    return KST_E_FAIL;
  }
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {doneFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) DrainSignals(sfd, control);
    if (p[1].revents) break;
  }
  mainThread.join();
  close(sfd);
  close(doneFd);
  return KST_OK;
}

// ---- Captured run ------------------------------------------------------------------------------

KstStatus psvc_RunCapture(const std::vector<std::string>& argv, uint32_t timeoutMs,
                          std::string* out, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return KST_E_INVALID_ARG;
  if (out) out->clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return KST_E_FAIL;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = argv[0].find('/') != std::string::npos
               ? posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ)
               : posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return rc == ENOENT ? KST_E_NOT_FOUND : KST_E_FAIL;
  }
  int64_t deadline = NowMs() + timeoutMs;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    int pr = poll(&p, 1, int(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timedOut = pr == 0;
      break;
    }
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buf, size_t(n));
  }
  close(pipeFds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The child closed its output; give it what remains of the time to exit.
  for (;;) {
    pid_t w = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return KST_E_FAIL;
    if (w == 0) {
      if (NowMs() >= deadline) {
        kill(pid, SIGKILL);
        timedOut = true;
      } else {
        usleep(2000);
      }
    }
  }
  if (timedOut) return KST_E_TIMEOUT;
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return KST_OK;
}

KstStatus psvc_SendControl(int pid, uint32_t control) {
  int sig = control == PSVC_CONTROL_STOP ? SIGTERM : control == PSVC_CONTROL_INTERROGATE ? SIGHUP : 0;
  if (pid <= 0 || sig == 0) return KST_E_INVALID_ARG;
  if (kill(pid_t(pid), sig) == 0) return KST_OK;
  return errno == ESRCH ? KST_E_NOT_FOUND : KST_E_ACCESS_DENIED;
}

KstStatus psvc_SendStopSignal(int pid) { return psvc_SendControl(pid, PSVC_CONTROL_STOP); }

// ---- Notify listener ---------------------------------------------------------------------------

PSvcNotifyListener::PSvcNotifyListener(PSvcNotifyListener&& o) noexcept
    : fd(o.fd), path(std::move(o.path)) {
  o.fd = -1;
  o.path.clear();
}

PSvcNotifyListener& PSvcNotifyListener::operator=(PSvcNotifyListener&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
    fd = o.fd;
    path = std::move(o.path);
    o.fd = -1;
    o.path.clear();
  }
  return *this;
}

PSvcNotifyListener::~PSvcNotifyListener() {
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
  }
  fd = -1;
}

KstStatus psvc_NotifyListen(const std::string& path, PSvcNotifyListener* out) {
  if (!out) return KST_E_INVALID_ARG;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return KST_E_INVALID_ARG;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KST_E_FAIL;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return KST_E_FAIL;
  }
  *out = PSvcNotifyListener();
  out->fd = fd;
  out->path = path;
  return KST_OK;
}

KstStatus psvc_NotifyReceive(PSvcNotifyListener& listener, uint32_t timeoutMs, std::string* text) {
  if (listener.fd < 0 || !text) return KST_E_INVALID_ARG;
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    pollfd p{listener.fd, POLLIN, 0};
    int pr = poll(&p, 1, left > 0 ? int(left) : 0);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return KST_E_FAIL;
    if (pr == 0) return KST_E_TIMEOUT;
    char buf[4096];
    ssize_t n = recv(listener.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KST_E_FAIL;
    text->assign(buf, size_t(n));
    return KST_OK;
  }
}
