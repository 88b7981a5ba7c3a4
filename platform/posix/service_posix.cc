// POSIX backend of platform/service.h: sd_notify, a signalfd watch, the dispatcher, a captured
// child run (posix_spawn with a pipe) and the test listener of the notify socket.
#include "platform/service.h"
#include "platform/posix/syscall_table.h"
#include "platform/posix/systemd_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Connects a process to its service manager and controls child processes: it sends status texts,
// turns termination and hang-up signals into control codes, captures a child's output and receives
// notify datagrams. The signal watch and the dispatcher share one scheme: block the signals, read
// them from a signalfd, and let an eventfd end the loop. Blocking affects the calling thread and
// threads it creates later, so it has to come before other threads start. Time limits are kept as
// monotonic deadlines, so retries after an interrupted call do not extend them.
extern char** environ;

namespace {

// The same set is used for blocking and for the signalfd. A signal that is in the signalfd's set
// but not blocked would still take its normal action.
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
  // Relies on sfd being non-blocking: once nothing is pending the read fails and the loop ends. On
  // a blocking descriptor it would hang here.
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
  const PSystemd* sd = psystemd_Get();
  int r = sd ? sd->notify(0, text.c_str()) : -1;
  // sd_notify returns 0 when no notify socket is set, so that counts as a failure too.
  return r > 0 ? KST_OK : KST_E_FAIL;
}

KstStatus psvc_BlockControlSignals() {
  sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? KST_OK : KST_E_FAIL;
}

// ---- Signal watch ------------------------------------------------------------------------------

struct PSvcSignalWatchState {
  PHandle sfd;
  PHandle wakeFd;
  std::thread thread;
  ~PSvcSignalWatchState() {
    if (thread.joinable()) {
      // The thread polls both descriptors by number, so it is woken and joined here, before the
      // members close them. The callback must not stop its own watch, as the join would then wait
      // for the calling thread.
      uint64_t one = 1;
      (void)!write(psys_Fd(wakeFd), &one, sizeof one);
      thread.join();
    }
  }
};

PSvcSignalWatch::PSvcSignalWatch() = default;
PSvcSignalWatch::PSvcSignalWatch(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch& PSvcSignalWatch::operator=(PSvcSignalWatch&&) noexcept = default;
PSvcSignalWatch::~PSvcSignalWatch() = default;

KstStatus psvc_StartSignalWatch(std::function<void(uint32_t)> fn, PSvcSignalWatch* out) {
  if (!out) return KST_E_INVALID_ARG;
  // Ends a watch that out already holds, so the old and new threads do not compete for the same
  // signals.
  out->pState.reset();
  if (psvc_BlockControlSignals() != KST_OK) return KST_E_FAIL;
  auto st = std::make_unique<PSvcSignalWatchState>();
  sigset_t set = ControlSignals();
  st->sfd.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  st->wakeFd.reset(eventfd(0, EFD_CLOEXEC));
  if (!st->sfd.valid() || !st->wakeFd.valid()) return KST_E_FAIL;
  try {
    int sfd = psys_Fd(st->sfd), wfd = psys_Fd(st->wakeFd);
    st->thread = std::thread([sfd, wfd, fn = std::move(fn)] {
      for (;;) {
        pollfd p[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Tested before the signals, so a stop request wins over signals that are still pending.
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
  PHandle sfdOwner(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  PHandle doneOwner(eventfd(0, EFD_CLOEXEC));
  if (!sfdOwner.valid() || !doneOwner.valid()) return KST_E_FAIL;
  const int sfd = psys_Fd(sfdOwner), doneFd = psys_Fd(doneOwner);
  std::thread mainThread;
  try {
    // serviceMain gets its own thread while the calling thread delivers controls. Capturing it by
    // reference works because the thread is joined before this function returns.
    mainThread = std::thread([&serviceMain, doneFd] {
      // An exception leaving a thread function would end the process. Caught here, it still lets
      // the write below signal completion, without which the loop would keep waiting.
      try {
        serviceMain();
      } catch (...) {
      }
      uint64_t one = 1;
      (void)!write(doneFd, &one, sizeof one);
    });
  } catch (...) {
    return KST_E_FAIL;
  }
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {doneFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Signals go first, so one that arrives together with completion still reaches the control
    // callback.
    if (p[0].revents) DrainSignals(sfd, control);
    if (p[1].revents) break;
  }
  mainThread.join();
  return KST_OK;
}

// ---- Captured run ------------------------------------------------------------------------------

KstStatus psvc_RunCapture(const std::vector<std::string>& argv, uint32_t timeoutMs,
                          std::string* out, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return KST_E_INVALID_ARG;
  if (out) out->clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return KST_E_FAIL;
  PHandle readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag and survives into the child, while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals are inherited across exec. Without this reset, a child
  // started after psvc_BlockControlSignals would not react to SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A program name with a slash is used as a path; a bare name is looked up in PATH.
  int rc = argv[0].find('/') != std::string::npos
               ? posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ)
               : posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must be closed, or the read below would never see end of file after the
  // child exits.
  writeEnd.reset();
  if (rc != 0) {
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
      // Only a poll result of 0 is a time-out; an error ends the reading and goes on to the wait
      // for exit.
      timedOut = pr == 0;
      break;
    }
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buf, size_t(n));
  }
  readEnd.reset();
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The child closed its output; give it what remains of the time to exit.
  for (;;) {
    // After SIGKILL a blocking wait is enough. Otherwise the child is checked about every 2 ms
    // until the deadline, when it is killed and the next pass blocks to reap it.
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
  // On a time-out exitCode is not written, but out keeps whatever was read so far.
  if (timedOut) return KST_E_TIMEOUT;
  // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return KST_OK;
}

KstStatus psvc_SendControl(int pid, uint32_t control) {
  int sig = control == PSVC_CONTROL_STOP ? SIGTERM : control == PSVC_CONTROL_INTERROGATE ? SIGHUP : 0;
  // kill treats 0 and negative ids as process groups, so they are refused here.
  if (pid <= 0 || sig == 0) return KST_E_INVALID_ARG;
  if (kill(pid_t(pid), sig) == 0) return KST_OK;
  return errno == ESRCH ? KST_E_NOT_FOUND : KST_E_ACCESS_DENIED;
}

KstStatus psvc_SendStopSignal(int pid) { return psvc_SendControl(pid, PSVC_CONTROL_STOP); }

// ---- Notify listener ---------------------------------------------------------------------------

PSvcNotifyListener::PSvcNotifyListener(PSvcNotifyListener&& o) noexcept
    : h(std::move(o.h)), path(std::move(o.path)) {
  o.path.clear();
}

PSvcNotifyListener& PSvcNotifyListener::operator=(PSvcNotifyListener&& o) noexcept {
  if (this != &o) {
    // The socket file being replaced is removed while path still names it.
    if (h.valid()) unlink(path.c_str());
    h = std::move(o.h);
    path = std::move(o.path);
    o.path.clear();
  }
  return *this;
}

PSvcNotifyListener::~PSvcNotifyListener() {
  if (h.valid()) unlink(path.c_str());
}

KstStatus psvc_NotifyListen(const std::string& path, PSvcNotifyListener* out) {
  if (!out) return KST_E_INVALID_ARG;
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so the zeroed structure keeps a terminating NUL after
  // the copy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return KST_E_INVALID_ARG;
  PHandle fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return KST_E_FAIL;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  // A socket file left from an earlier run would make bind fail with the address in use.
  unlink(path.c_str());
  if (bind(psys_Fd(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return KST_E_FAIL;
  *out = PSvcNotifyListener();
  out->h = std::move(fd);
  out->path = path;
  return KST_OK;
}

KstStatus psvc_NotifyReceive(PSvcNotifyListener& listener, uint32_t timeoutMs, std::string* text) {
  if (psys_Fd(listener.h) < 0 || !text) return KST_E_INVALID_ARG;
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    pollfd p{psys_Fd(listener.h), POLLIN, 0};
    // Past the deadline it still polls once without waiting, so a time-out of 0 picks up a
    // datagram already queued.
    int pr = poll(&p, 1, left > 0 ? int(left) : 0);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return KST_E_FAIL;
    if (pr == 0) return KST_E_TIMEOUT;
    char buf[4096];
    ssize_t n = recv(psys_Fd(listener.h), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KST_E_FAIL;
    text->assign(buf, size_t(n));
    return KST_OK;
  }
}
