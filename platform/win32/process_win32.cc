// Windows backend of platform/process.h: CreateProcessW with the command line as it stands
// (the child splits it itself), the process handle as the "ended" handle, a job object that
// kills on close for a child that must end with its starter, the Tool Help snapshot for the
// process list. The command-line rules are shared with POSIX (posix/process_cmdline.cc).
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/process.h"
#include "platform/win32/syscall_table.h"

namespace {

// The environment block of `vars` ("NAME=value" each, sorted by name as Windows wants it).
std::wstring environment_block(std::vector<std::wstring> vars) {
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return text_CompareNoCase(a.substr(0, a.find(L'=')), b.substr(0, b.find(L'='))) < 0;
  });
  std::wstring block;
  for (const std::wstring& v : vars) {
    block += v;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool is_directory(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The job that ends its processes when its last handle closes: one per starting thread, held
// by that thread, so its children end when it ends (or our process does).
HANDLE thread_kill_job() {
  struct Job {
    HANDLE h = nullptr;
    ~Job() {
      if (h) PHandle(reinterpret_cast<intptr_t>(h)).reset();
    }
  };
  thread_local Job job;
  if (!job.h) {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (!h) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      PHandle(reinterpret_cast<intptr_t>(h)).reset();
      return nullptr;
    }
    job.h = h;
  }
  return job.h;
}

KstStatus reap(PProcess& p) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(psys_Handle(p.hEnded), &code)) return psys_StatusFromWin32(::GetLastError());
  p.bReaped = true;
  p.nExitCode = code;
  return KST_OK;
}

}  // namespace

PProcess::PProcess(PProcess&& o) noexcept
    : nPid(o.nPid), hEnded(std::move(o.hEnded)), bReaped(o.bReaped), nExitCode(o.nExitCode) {
  o.nPid = 0;
  o.bReaped = false;
  o.nExitCode = 0;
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
    o.nExitCode = 0;
  }
  return *this;
}

PProcess::~PProcess() { pproc_Close(*this); }

// Closing the process handle leaves the process running; Windows keeps no zombies.
void pproc_Close(PProcess& p) {
  p.hEnded.reset();
  p.nPid = 0;
  p.bReaped = false;
  p.nExitCode = 0;
}

KstStatus pproc_Start(std::wstring_view cmdline, const PStartOptions& options, PProcess* out) {
  pproc_Close(*out);
  const std::vector<std::wstring> args = pproc_SplitCommandLine(cmdline);
  if (args.empty() || args[0].empty()) return KST_E_INVALID_ARG;
  std::wstring dir;
  if (!options.workingDirectory.empty()) {
    dir = psys_WidePath(options.workingDirectory);
    if (!is_directory(dir)) return KST_E_INVALID_ARG;
  }
  std::wstring line(cmdline.substr(0, cmdline.find(L'\0')));  // CreateProcessW may write into it
  std::wstring env;
  if (!options.bInheritEnvironment) env = environment_block(options.environment);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PHandle nul;
  if (options.bHidden) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul = PHandle(reinterpret_cast<intptr_t>(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                                           nullptr)));
    if (psys_Handle(nul) == INVALID_HANDLE_VALUE) return psys_StatusFromWin32(::GetLastError());
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = si.hStdOutput = si.hStdError = psys_Handle(nul);
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.bEndWithParent ? CREATE_SUSPENDED : 0);
  if (options.bHidden) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // No application name: the system finds the program from the line's first word, as a
  // Windows program started with this command line would be.
  if (!psys_CreateProcessW(nullptr, line.data(), options.bHidden, flags, env.empty() ? nullptr : env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BAD_EXE_FORMAT || e == ERROR_ACCESS_DENIED) return KST_E_ACCESS_DENIED;
    KstStatus s = psys_StatusFromWin32(e);
    return s == KST_E_NOT_FOUND || s == KST_E_ACCESS_DENIED ? s : KST_E_FAIL;
  }
  PHandle process(reinterpret_cast<intptr_t>(pi.hProcess));
  PHandle thread(reinterpret_cast<intptr_t>(pi.hThread));
  if (options.bEndWithParent) {
    HANDLE job = thread_kill_job();
    if (!job || !::AssignProcessToJobObject(job, pi.hProcess)) {
      ::TerminateProcess(pi.hProcess, 1);
      return KST_E_FAIL;
    }
    ::ResumeThread(pi.hThread);
  }
  out->nPid = static_cast<int>(pi.dwProcessId);
  out->hEnded = std::move(process);
  return KST_OK;
}

KstStatus pproc_Wait(PProcess& p, uint32_t timeoutMs) {
  if (!p.nPid) return KST_E_INVALID_ARG;
  if (p.bReaped) return KST_OK;
  DWORD r = ::WaitForSingleObject(psys_Handle(p.hEnded), timeoutMs);
  if (r == WAIT_TIMEOUT) return KST_E_TIMEOUT;
  if (r != WAIT_OBJECT_0) return psys_StatusFromWin32(::GetLastError());
  return reap(p);
}

KstStatus pproc_GetExitCode(PProcess& p, uint32_t* code) {
  if (!p.nPid) return KST_E_INVALID_ARG;
  if (!p.bReaped) {
    if (::WaitForSingleObject(psys_Handle(p.hEnded), 0) != WAIT_OBJECT_0) return KST_E_BUSY;
    KstStatus s = reap(p);
    if (kst_failed(s)) return s;
  }
  *code = p.nExitCode;
  return KST_OK;
}

// The exit code of a terminated process is 137, as for SIGKILL on POSIX.
KstStatus pproc_Terminate(PProcess& p) {
  if (!p.nPid) return KST_E_INVALID_ARG;
  if (p.bReaped) return KST_OK;
  if (::WaitForSingleObject(psys_Handle(p.hEnded), 0) != WAIT_OBJECT_0 && !::TerminateProcess(psys_Handle(p.hEnded), 137))
    return psys_StatusFromWin32(::GetLastError());
  return pproc_Wait(p, PPROC_INFINITE);
}

KstStatus pproc_WaitForInputIdle(PProcess& p, uint32_t timeoutMs) {
  if (!p.nPid) return KST_E_INVALID_ARG;
  ::WaitForInputIdle(psys_Handle(p.hEnded), timeoutMs);  // a program without windows does not wait
  return KST_OK;
}

KstStatus pproc_List(std::vector<PProcessEntry>* out) {
  PHandle snap(reinterpret_cast<intptr_t>(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)));
  if (psys_Handle(snap) == INVALID_HANDLE_VALUE) return psys_StatusFromWin32(::GetLastError());
  std::vector<PProcessEntry> list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(psys_Handle(snap), &e); ok; ok = ::Process32NextW(psys_Handle(snap), &e)) {
    std::wstring name = e.szExeFile;
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name = name.substr(slash + 1);
    PProcessEntry entry{static_cast<int>(e.th32ProcessID), psys_Utf8(name), {}};
    if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID)) {
      PHandle owner(reinterpret_cast<intptr_t>(h));
      std::wstring path(32768, L'\0');
      DWORD n = static_cast<DWORD>(path.size());
      if (::QueryFullProcessImageNameW(h, 0, path.data(), &n)) {
        path.resize(n);
        for (wchar_t& c : path)
          if (c == L'\\') c = L'/';
        entry.path = psys_Utf8(path);
      }
    }
    list.push_back(std::move(entry));
  }
  *out = std::move(list);
  return KST_OK;
}

KstStatus pproc_TerminateId(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    const DWORD e = ::GetLastError();
    return e == ERROR_INVALID_PARAMETER ? KST_E_NOT_FOUND : psys_StatusFromWin32(e);
  }
  PHandle owner(reinterpret_cast<intptr_t>(h));
  return ::TerminateProcess(h, 137) ? KST_OK : psys_StatusFromWin32(::GetLastError());
}

KstStatus pproc_WaitForId(int pid, uint32_t timeoutMs) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return KST_OK;  // no such process (any more)
  PHandle owner(reinterpret_cast<intptr_t>(h));
  return ::WaitForSingleObject(h, timeoutMs) == WAIT_TIMEOUT ? KST_E_TIMEOUT : KST_OK;
}

int pproc_CurrentId() { return static_cast<int>(::GetCurrentProcessId()); }

// Acting as another account by uid has no Windows form.
int pproc_RunAsAccount(uint32_t, uint32_t, const std::function<int()>&, int*) { return 125; }

// The account that may act for others: a member of the administrators whose token is elevated.
bool pproc_IsRoot() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  PHandle owner(reinterpret_cast<intptr_t>(token));
  TOKEN_ELEVATION elevation{};
  DWORD n = 0;
  return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n) && elevation.TokenIsElevated;
}

std::string pproc_ProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  for (wchar_t& c : buf)
    if (c == L'\\') c = L'/';
  return psys_Utf8(buf);
}

std::string pproc_ProgramDir() {
  const std::string path = pproc_ProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Handles have no per-process soft limit on Windows; the C run-time's stream limit is raised.
KstStatus pproc_RaiseOpenFileLimit(uint64_t want, uint64_t* now) {
  const int cap = want > 8192 ? 8192 : static_cast<int>(want);
  const int got = _setmaxstdio(cap) == -1 ? _getmaxstdio() : cap;
  if (now) *now = static_cast<uint64_t>(got);
  return KST_OK;
}

// The Windows heap has no arenas to cap.
KstStatus pproc_LimitMallocArenas(int arenas) { return arenas < 1 ? KST_E_INVALID_ARG : KST_OK; }
