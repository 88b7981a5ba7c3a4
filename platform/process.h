// Processes: splitting and building command lines by the Windows rules, starting a command
// line without a shell, waiting for and ending the processes we start, the list of running
// processes, and facts about our own process. Text of command lines is wide; file names and
// paths are UTF-8. No call throws. Any thread may call any function; one PProcess object is
// not to be used by two threads at once.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "platform/handle.h"

// ---- Command lines --------------------------------------------------------------------------

// Splits a command line the way the Windows shell's splitter does. The text ends at its end
// or at the first NUL. Blanks are space and tab only.
// - The first word is the program name: when it starts with a quote it runs to the next quote
//   (no escapes; text right after that quote starts the next argument), otherwise to the next
//   blank (quotes in it are kept as they are). A leading blank gives an empty program name.
// - Every later argument: 2n backslashes and a quote give n backslashes and toggle quoting;
//   2n+1 backslashes and a quote give n backslashes and a literal quote; other backslashes are
//   literal; a run of k quotes met in quoting state q (1 inside quotes) gives (q + k) / 3
//   literal quotes and leaves the text quoted only when (q + k) % 3 is 1, so "" inside a quoted
//   section is one literal quote and ends the section; an unclosed quote runs to the end.
// An empty text gives no arguments (the system's splitter would give our program's path).
std::vector<std::wstring> pproc_SplitCommandLine(std::wstring_view cmdline);

// One argument (not the program name) quoted so that the splitter gives it back unchanged:
// left as it is when it is not empty and has no blank or quote, else in quotes with the
// backslashes before a quote or the closing quote doubled.
std::wstring pproc_QuoteArgument(std::wstring_view arg);

// A whole command line from args[0] (the program name) and the arguments; splitting it gives
// args back. KST_E_INVALID_ARG when the program name cannot be written: it holds a quote and
// a blank, or starts with a quote. *out is empty on failure; no args gives an empty text.
KstStatus pproc_BuildCommandLine(const std::vector<std::wstring>& args, std::wstring* out);

// ---- Starting and owning a process ----------------------------------------------------------

// How to start a command line.
struct PStartOptions {
  // true: the child gets our environment; false: exactly `environment` ("NAME=value" each).
  bool bInheritEnvironment = true;
  std::vector<std::wstring> environment;
  std::string workingDirectory;  // empty: ours
  bool bHidden = false;          // stdin, stdout and stderr on /dev/null
  // true: the child is killed when the thread that started it ends, and so at the latest when
  // our process ends, however it ends (a helper that must not outlive a crashed test).
  bool bEndWithParent = false;
  // The child leads a session (and process group) of its own, so signals meant for ours, such
  // as the service's stop, do not reach it.
  bool bNewSession = false;
};

// Owner of a started process: its id and whether it has been reaped. Move-only. Destroying
// (or pproc_Close) leaves a running process running, as closing a handle does: it is reaped
// in the background when it ends, so it never stays a zombie.
struct PProcess {
  int nPid = 0;            // 0: no process
  PHandle hEnded;          // becomes readable when the process ends (may be empty)
  bool bReaped = false;
  uint32_t nExitCode = 0;  // valid once bReaped

  PProcess() = default;
  PProcess(PProcess&& o) noexcept;
  PProcess& operator=(PProcess&& o) noexcept;
  PProcess(const PProcess&) = delete;
  PProcess& operator=(const PProcess&) = delete;
  ~PProcess();
};

constexpr uint32_t PPROC_INFINITE = 0xFFFFFFFFu;

// Splits cmdline, finds the program and starts it without a shell (posix_spawn). The program
// name is used as a path when it holds a "/" (a relative one against our working directory,
// not options.workingDirectory); a bare name is searched on our PATH only, never in the
// current directory. The child starts with default signal handling and no blocked signals,
// and inherits our descriptors that are not close-on-exec.
// KST_E_NOT_FOUND: the program does not exist; KST_E_ACCESS_DENIED: it is not executable;
// KST_E_INVALID_ARG: empty command line or a working directory that is not a directory;
// KST_E_FAIL: anything else. *out holds no process on failure.
KstStatus pproc_Start(std::wstring_view cmdline, const PStartOptions& options, PProcess* out);

// Waits until the process ends, at most timeoutMs (PPROC_INFINITE: no limit), and reaps it.
// KST_OK: it ended (nExitCode set); KST_E_TIMEOUT: still running; KST_E_INVALID_ARG: no process.
KstStatus pproc_Wait(PProcess& p, uint32_t timeoutMs);

// The exit code of an ended process: its exit status, or 128+N when signal N ended it (so a
// process ended by pproc_Terminate gives 137). KST_E_BUSY while it runs (*code untouched);
// KST_E_INVALID_ARG without a process.
KstStatus pproc_GetExitCode(PProcess& p, uint32_t* code);

// Ends the process at once (SIGKILL) and reaps it. KST_OK also when it had already ended.
KstStatus pproc_Terminate(PProcess& p);

// Waiting until a process is idle for input has no meaning here: returns KST_OK at once when
// p holds a process, KST_E_INVALID_ARG otherwise.
KstStatus pproc_WaitForInputIdle(PProcess& p, uint32_t timeoutMs);

// Gives up ownership without waiting (see PProcess); p holds no process afterwards.
void pproc_Close(PProcess& p);

// ---- Other processes ------------------------------------------------------------------------

struct PProcessEntry {
  int nPid = 0;
  std::string fileName;  // the executable's base name, e.g. "kstsvc"
  std::string path;      // the executable's full path when it may be read, else empty
};

// Every running process. The name comes from the executable's path when we may read it (a
// replaced or deleted executable keeps its name), else from the first word of its command
// line, else from its kernel name. Processes that end while we read are left out.
KstStatus pproc_List(std::vector<PProcessEntry>* out);

// Ends process `pid` at once (SIGKILL). KST_E_NOT_FOUND: no such process;
// KST_E_ACCESS_DENIED: not ours to end.
KstStatus pproc_TerminateId(int pid);

// Waits until process `pid` (not necessarily our child) ends, at most timeoutMs. KST_OK when
// it ended or did not exist; KST_E_TIMEOUT when still running. Does not reap.
KstStatus pproc_WaitForId(int pid, uint32_t timeoutMs);

// ---- Our own process ------------------------------------------------------------------------

int pproc_CurrentId();

// Runs fn in a child process (fork) that first takes the account nUid with group nGid, and
// gives the child's exit code, fn's result: -1 when the child did not exit normally, 125 when
// it could not take the account. *pnPid (optional) gets the child's id. For tests run as root
// that act as another account; fn may only make calls that are safe after fork.
int pproc_RunAsAccount(uint32_t nUid, uint32_t nGid, const std::function<int()>& fn,
                       int* pnPid = nullptr);
// Whether this process runs as root (the account that may act as another).
bool pproc_IsRoot();
// The absolute path of our program and its directory (no trailing "/"). Empty on failure.
std::string pproc_ProgramPath();
std::string pproc_ProgramDir();

// Raises this process's soft limit of open descriptors to `want` (at most its hard limit), for
// a server that holds many connections. *now: the soft limit afterwards. KST_E_FAIL when the
// limits cannot be read or set.
KstStatus pproc_RaiseOpenFileLimit(uint64_t want, uint64_t* now);

// Caps the C library's malloc arenas at `arenas` for the whole process (call before threads
// start). By default each thread that allocates may get an arena of its own, and every arena
// keeps its touched pages: a long-running process with many mostly idle threads holds less
// with two. KST_E_INVALID_ARG for fewer than one; KST_E_FAIL when the allocator refused it.
KstStatus pproc_LimitMallocArenas(int arenas);
