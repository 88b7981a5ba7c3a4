// POSIX backend of platform/process.h: posix_spawn for starting, pidfd + poll for waits with a
// time-out (falling back to polling where pidfds are missing), /proc for the process list.
// Divided into: helpers, program lookup, start, wait and end, other processes, own process.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "platform/posix/syscall_table.h"
#include "platform/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): the C library's own wrapper is missing or undeclared for C++ in some
// versions. -1 with errno ENOSYS on kernels before 5.3.
int pidfd_open(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

KstStatus from_errno(int e) { return psys_StatusFromErrno(e); }

uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0xFFFFFFFFu;
}

// Milliseconds left of a wait that started at `start`; -1 for no limit.
int remaining_ms(Clock::time_point start, uint32_t timeoutMs) {
  if (timeoutMs == PPROC_INFINITE) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// A replaced or removed executable's link reads as "<path> (deleted)".
std::string strip_deleted(std::string exe) {
  static constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A process given up before it ended is reaped by a small thread of its own, so that it never
// stays a zombie; the thread only waits for that one pid.
void reap_in_background(int pid) {
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the process stays a zombie until we exit; nothing else breaks.
  }
}

// ---- program lookup ----

KstStatus check_program(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? KST_E_ACCESS_DENIED : KST_E_NOT_FOUND;
  if (::access(path.c_str(), X_OK) != 0) return KST_E_ACCESS_DENIED;
  return KST_OK;
}

KstStatus find_program(const std::string& name, std::string* path) {
  if (name.empty()) return KST_E_NOT_FOUND;
  if (name.find('/') != std::string::npos) {
    std::string full = name;
    if (name[0] != '/') {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return KST_E_FAIL;
      full = std::string(cwd) + "/" + name;
    }
    KstStatus s = check_program(full);
    if (s == KST_OK) *path = full;
    return s;
  }
  const char* env_path = ::getenv("PATH");
  std::string dirs = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  KstStatus best = KST_E_NOT_FOUND;
  size_t pos = 0;
  for (;;) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty or relative entry would mean the current directory: never searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string full = dir + "/" + name;
      KstStatus s = check_program(full);
      if (s == KST_OK) {
        *path = full;
        return KST_OK;
      }
      if (s == KST_E_ACCESS_DENIED) best = s;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return best;
}

// ---- spawn helpers with RAII ----

struct SpawnAttr {
  posix_spawnattr_t a;
  bool ok;
  SpawnAttr() : ok(posix_spawnattr_init(&a) == 0) {}
  ~SpawnAttr() { if (ok) posix_spawnattr_destroy(&a); }
};

struct FileActions {
  posix_spawn_file_actions_t f;
  bool ok;
  FileActions() : ok(posix_spawn_file_actions_init(&f) == 0) {}
  ~FileActions() { if (ok) posix_spawn_file_actions_destroy(&f); }
};

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// fork and exec for a child that the kernel kills when its parent thread ends: posix_spawn
// has no way to ask for that. The child makes only async-signal-safe calls before exec, and
// gives exec's errno back through a close-on-exec pipe (no bytes: exec succeeded).
int spawn_ending_with_parent(pid_t* pid, const char* program, char* const argv[], char* const envp[],
                             const PStartOptions& options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  PHandle readEnd(ends[0]), writeEnd(ends[1]);
  const pid_t parent = ::getpid();
  const char* dir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took hold
    if (options.bNewSession) ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (options.bHidden) {
      // Close-on-exec, so that only the three copies reach the program; one of them may be it.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd < 3 && !err; ++fd)
        if (null < 0 || (fd == null ? ::fcntl(fd, F_SETFD, 0) : ::dup2(null, fd)) < 0) err = errno;
    }
    if (!err && dir && ::chdir(dir) != 0) err = errno;
    if (!err) {
      ::execve(program, argv, envp);
      err = errno;
    }
    kst_ignore(::write(psys_Fd(writeEnd), &err, sizeof err) == sizeof err ? KST_OK : KST_E_FAIL,
               "the child ends either way");
    ::_exit(127);
  }
  writeEnd.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(psys_Fd(readEnd), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof err) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err ? err : EIO;
  }
  *pid = child;
  return 0;
}

}  // namespace

// ---- PProcess ----

PProcess::PProcess(PProcess&& o) noexcept
    : nPid(o.nPid), hEnded(std::move(o.hEnded)), bReaped(o.bReaped), nExitCode(o.nExitCode) {
  o.nPid = 0;
  o.bReaped = false;
}

PProcess& PProcess::operator=(PProcess&& o) noexcept {
  if (this != &o) {
    pproc_Close(*this);
    nPid = o.nPid;
    hEnded = std::move(o.hEnded);
    bReaped = o.bReaped;
    nExitCode = o.nExitCode;
    o.nPid = 0;
    o.bReaped = false;
  }
  return *this;
}

PProcess::~PProcess() { pproc_Close(*this); }

void pproc_Close(PProcess& p) {
  if (p.nPid > 0 && !p.bReaped) {
    int status;
    pid_t r = ::waitpid(p.nPid, &status, WNOHANG);
    if (r == 0) reap_in_background(p.nPid);
  }
  p.hEnded.reset();
  p.nPid = 0;
  p.bReaped = false;
  p.nExitCode = 0;
}

// ---- start ----

KstStatus pproc_Start(std::wstring_view cmdline, const PStartOptions& options, PProcess* out) {
  pproc_Close(*out);
  std::vector<std::wstring> wargs = pproc_SplitCommandLine(cmdline);
  if (wargs.empty()) return KST_E_INVALID_ARG;
  std::vector<std::string> args;
  args.reserve(wargs.size());
  for (const auto& a : wargs) args.push_back(text_WideToUtf8(a));

  std::string program;
  if (KstStatus s = find_program(args[0], &program); s != KST_OK) return s;

  if (!options.workingDirectory.empty()) {
    struct stat st;
    if (::stat(options.workingDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KST_E_INVALID_ARG;
  }

  std::vector<std::string> env;
  if (!options.bInheritEnvironment) {
    env.reserve(options.environment.size());
    for (const auto& e : options.environment) env.push_back(text_WideToUtf8(e));
  }

  SpawnAttr attr;
  FileActions actions;
  if (!attr.ok || !actions.ok) return KST_E_FAIL;
  // The caller may block or ignore signals for its own threads; the child starts clean.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.bNewSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.a, flags);
  if (options.bHidden) {
    posix_spawn_file_actions_addopen(&actions.f, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.f, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.f, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingDirectory.empty() &&
      posix_spawn_file_actions_addchdir_np(&actions.f, options.workingDirectory.c_str()) != 0)
    return KST_E_FAIL;

  std::vector<char*> argv = c_array(args);
  std::vector<char*> envp = c_array(env);
  pid_t pid = 0;
  char** childEnv = options.bInheritEnvironment ? environ : envp.data();
  int rc = options.bEndWithParent
               ? spawn_ending_with_parent(&pid, program.c_str(), argv.data(), childEnv, options)
               : psys_posix_spawn(&pid, program.c_str(), &actions.f, &attr.a, argv.data(), childEnv);
  if (rc != 0) return from_errno(rc);
  out->nPid = pid;
  out->hEnded.reset(pidfd_open(pid));  // the child is not reaped yet, so the pid is still it
  return KST_OK;
}

// ---- wait and end ----

KstStatus pproc_Wait(PProcess& p, uint32_t timeoutMs) {
  if (p.nPid <= 0) return KST_E_INVALID_ARG;
  if (p.bReaped) return KST_OK;
  auto start = Clock::now();
  for (;;) {
    int status;
    pid_t r = ::waitpid(p.nPid, &status, WNOHANG);
    if (r == p.nPid) {
      p.bReaped = true;
      p.nExitCode = exit_code_of(status);
      return KST_OK;
    }
    if (r < 0 && errno != EINTR) return KST_E_FAIL;
    int left = remaining_ms(start, timeoutMs);
    if (left == 0) return KST_E_TIMEOUT;
    if (p.hEnded.valid()) {
      pollfd pfd{psys_Fd(p.hEnded), POLLIN, 0};
      ::poll(&pfd, 1, left);  // readable once the process ended; EINTR just loops
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
    }
  }
}

KstStatus pproc_GetExitCode(PProcess& p, uint32_t* code) {
  if (p.nPid <= 0) return KST_E_INVALID_ARG;
  KstStatus s = pproc_Wait(p, 0);
  if (s == KST_E_TIMEOUT) return KST_E_BUSY;
  if (s != KST_OK) return s;
  *code = p.nExitCode;
  return KST_OK;
}

KstStatus pproc_Terminate(PProcess& p) {
  if (p.nPid <= 0) return KST_E_INVALID_ARG;
  if (p.bReaped) return KST_OK;
  // Unreaped, the pid cannot have been reused, so the signal reaches our child.
  if (::kill(p.nPid, SIGKILL) != 0 && errno != ESRCH) return from_errno(errno);
  return pproc_Wait(p, PPROC_INFINITE);
}

KstStatus pproc_WaitForInputIdle(PProcess& p, uint32_t) {
  return p.nPid > 0 ? KST_OK : KST_E_INVALID_ARG;
}

// ---- other processes ----

KstStatus pproc_List(std::vector<PProcessEntry>* out) {
  out->clear();
  DIR* d = ::opendir("/proc");
  if (!d) return from_errno(errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(n, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string dir = std::string("/proc/") + n;
    std::string name;
    std::string exe = strip_deleted(read_link(dir + "/exe"));
    if (!exe.empty()) name = base_name(exe);
    if (name.empty()) {
      std::string cmd;
      PHandle fd(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.valid()) {
        char buf[4096];
        ssize_t r = ::read(psys_Fd(fd), buf, sizeof buf);
        if (r > 0) cmd.assign(buf, strnlen(buf, static_cast<size_t>(r)));
      }
      if (auto blank = cmd.find(' '); blank != std::string::npos) cmd.resize(blank);
      name = base_name(cmd);
    }
    if (name.empty()) {
      PHandle fd(::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) continue;  // the process is gone
      char buf[64];
      ssize_t r = ::read(psys_Fd(fd), buf, sizeof buf);
      if (r <= 0) continue;
      name.assign(buf, static_cast<size_t>(r));
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    out->push_back(PProcessEntry{static_cast<int>(pid), std::move(name), std::move(exe)});
  }
  return KST_OK;
}

KstStatus pproc_TerminateId(int pid) {
  if (pid <= 0) return KST_E_INVALID_ARG;
  if (::kill(pid, SIGKILL) != 0) return errno == ESRCH ? KST_E_NOT_FOUND : from_errno(errno);
  return KST_OK;
}

KstStatus pproc_WaitForId(int pid, uint32_t timeoutMs) {
  if (pid <= 0) return KST_E_INVALID_ARG;
  PHandle fd(pidfd_open(pid));
  if (fd.valid()) {
    pollfd pfd{psys_Fd(fd), POLLIN, 0};
    auto start = Clock::now();
    int r;
    do {
      r = ::poll(&pfd, 1, remaining_ms(start, timeoutMs));
    } while (r < 0 && errno == EINTR);
    return r > 0 ? KST_OK : r == 0 ? KST_E_TIMEOUT : KST_E_FAIL;
  }
  if (errno == ESRCH) return KST_OK;
  // No pidfds: poll for the process; a zombie counts as ended.
  auto start = Clock::now();
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return KST_OK;
    std::string stat;
    PHandle sfd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (sfd.valid()) {
      char buf[512];
      ssize_t r = ::read(psys_Fd(sfd), buf, sizeof buf);
      if (r > 0) stat.assign(buf, static_cast<size_t>(r));
    }
    if (auto paren = stat.rfind(')'); paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
      return KST_OK;
    int left = remaining_ms(start, timeoutMs);
    if (left == 0) return KST_E_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 20 ? 20 : left));
  }
}

// ---- own process ----

int pproc_CurrentId() { return static_cast<int>(::getpid()); }

int pproc_RunAsAccount(uint32_t nUid, uint32_t nGid, const std::function<int()>& fn, int* pnPid) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nGid) != 0 || ::setuid(nUid) != 0) ::_exit(125);
    ::_exit(fn());
  }
  if (pnPid) *pnPid = static_cast<int>(pid);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool pproc_IsRoot() { return ::geteuid() == 0; }

std::string pproc_ProgramPath() { return strip_deleted(read_link("/proc/self/exe")); }

std::string pproc_ProgramDir() {
  std::string path = pproc_ProgramPath();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

KstStatus pproc_RaiseOpenFileLimit(uint64_t want, uint64_t* now) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return KST_E_FAIL;
  rlim_t target = static_cast<rlim_t>(want);
  if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
  if (target > rl.rlim_cur) {
    rl.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return KST_E_FAIL;
  }
  if (now) *now = static_cast<uint64_t>(rl.rlim_cur);
  return KST_OK;
}

KstStatus pproc_LimitMallocArenas(int arenas) {
  if (arenas < 1) return KST_E_INVALID_ARG;
  return ::mallopt(M_ARENA_MAX, arenas) == 1 ? KST_OK : KST_E_FAIL;
}
