// Tests of platform/process.h. The test program is its own child: started with
// "--kst-child <mode> ..." it does the mode's one job in a static initializer and exits
// before the test framework starts.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace fs = std::filesystem;

namespace {

// ---- the child ----

void write_file(const char* path, const std::string& text) {
  // The file is opened for rewriting, so a test can run several children against one output file
  // and read just the last result.
  FILE* f = std::fopen(path, "wb");
  // Ending with a code of its own lets the waiting parent tell a failed write from a mode's normal
  // result. The tests also call this in their own process, where a failure ends the whole run.
  if (!f) _exit(99);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Modes: exit N | sleep MS | signal N | env NAME FILE | args FILE ARG... | cwd FILE | stdin FILE |
// starter BOUND FILE (starts "sleep" with bEndWithParent = BOUND, writes its pid, sleeps)
__attribute__((constructor)) void child_main(int argc, char** argv, char**) {
  // Without the flag this returns and the test framework starts as usual. The count is checked
  // first, because both argv[1] and argv[2] are read here.
  if (argc < 3 || std::strcmp(argv[1], "--kst-child") != 0) return;
  std::string mode = argv[2];
  // _exit is used throughout the child because this runs before main: exit handlers and static
  // destructors must not run for a program that is only partly set up.
  if (mode == "exit" && argc > 3) _exit(atoi(argv[3]));
  if (mode == "sleep" && argc > 3) {
    usleep(static_cast<useconds_t>(atoi(argv[3])) * 1000);
    _exit(0);
  }
  if (mode == "signal" && argc > 3) {
    raise(atoi(argv[3]));
    // Reached only when the raised signal did not end the process, for instance because it was
    // ignored.
    _exit(98);
  }
  if (mode == "env" && argc > 4) {
    const char* v = getenv(argv[3]);
    // The leading "=" keeps a variable that is set but empty ("=") apart from one that is not set
    // ("<unset>").
    write_file(argv[4], v ? std::string("=") + v : std::string("<unset>"));
    _exit(0);
  }
  if (mode == "args" && argc > 3) {
    std::string all;
    // argv[1] to argv[3] are the flag, the mode and the output file, so the arguments under test
    // begin at 4. Ending each with a newline makes an empty argument visible as an empty line.
    for (int k = 4; k < argc; ++k) all += std::string(argv[k]) + '\n';
    write_file(argv[3], all);
    _exit(0);
  }
  if (mode == "cwd" && argc > 3) {
    char buf[4096];
    write_file(argv[3], getcwd(buf, sizeof buf) ? buf : "?");
    _exit(0);
  }
  if (mode == "stdin" && argc > 3) {
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/fd/0", buf, sizeof buf - 1);
    write_file(argv[3], n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
    _exit(0);
  }
  if (mode == "starter" && argc > 4) {
    std::wstring cmd;
    PProcess p;
    PStartOptions o;
    o.bEndWithParent = std::strcmp(argv[3], "1") == 0;
    const std::string self = pproc_ProgramPath();
    // The grandchild is this same program in sleep mode. Its 60 seconds outlast the test's checks,
    // yet bound how long a stray one can linger.
    if (pproc_BuildCommandLine({text_Utf8ToWide(self), L"--kst-child", L"sleep", L"60000"}, &cmd) != KST_OK ||
        pproc_Start(cmd, o, &p) != KST_OK)
      _exit(96);
    // The pid goes to a temporary name and is then renamed into place. The test polls for the
    // final name, and a rename is atomic, so it cannot find the file while it is still empty.
    const std::string tmp = std::string(argv[4]) + ".tmp";
    write_file(tmp.c_str(), std::to_string(p.nPid));
    if (std::rename(tmp.c_str(), argv[4]) != 0) _exit(95);
    // The starter stays alive so that the test can kill it; if it ended by itself, the test would
    // not show what a kill does to the grandchild.
    usleep(60 * 1000 * 1000);
    _exit(0);
  }
  // An unknown mode or one with too few arguments ends here, so a mistyped child command cannot
  // fall through and run the whole test suite again.
  _exit(97);
}

// ---- helpers ----

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string; the path is taken from the
    // changed buffer.
    std::string tmpl = (fs::temp_directory_path() / "kst-proc-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A missing file reads as an empty string, so a child that wrote nothing shows up as a mismatch in
// the caller's comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tail is appended as it stands, so callers quote any part that may hold blanks. With "exit 7"
// the child sees four arguments: program, flag, "exit" and "7", which satisfies the argc > 3 test
// of that mode.
std::wstring self_cmd(const std::wstring& tail) {
  return pproc_QuoteArgument(text_Utf8ToWide(pproc_ProgramPath())) + L" --kst-child " + tail;
}

std::wstring wq(const fs::path& p) { return pproc_QuoteArgument(text_Utf8ToWide(p.string())); }

// EXPECT is used because ASSERT cannot return from a function with a result. If no exit code is
// obtained, the starting value of code is returned, which matches none of the codes the tests
// expect.
uint32_t run_to_end(const std::wstring& cmd, const PStartOptions& opt = {}) {
  PProcess p;
  EXPECT_EQ(pproc_Start(cmd, opt, &p), KST_OK) << text_WideToUtf8(cmd);
  EXPECT_EQ(pproc_Wait(p, 10000), KST_OK);
  uint32_t code = 0xDEAD;
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_OK);
  return code;
}

// ---- starting and waiting ----

TEST(ProcessStart, ExitCodesIncludingSignals) {
  EXPECT_EQ(run_to_end(self_cmd(L"exit 0")), 0u);
  EXPECT_EQ(run_to_end(self_cmd(L"exit 7")), 7u);
  // A child ended by a signal reports 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(run_to_end(self_cmd(L"signal 15")), 128u + SIGTERM);
}

TEST(ProcessStart, ArgumentsArriveAsSplit) {
  TempDir tmp;
  fs::path out = tmp.path / "args.txt";
  // One argument for each quoting hazard: a blank, nothing at all, an embedded quote, a trailing
  // backslash that would otherwise escape the closing quote, and text outside ASCII.
  std::vector<std::wstring> want = {L"a b", L"", L"q\"uote", L"back\\", L"\x00e9t\x00e9"};
  std::wstring cmd = self_cmd(L"args " + wq(out));
  for (const auto& a : want) cmd += L" " + pproc_QuoteArgument(a);
  ASSERT_EQ(run_to_end(cmd), 0u);
  std::string expect;
  for (const auto& a : want) expect += text_WideToUtf8(a) + '\n';
  EXPECT_EQ(read_text(out), expect);
}

TEST(ProcessStart, InheritedOrGivenEnvironment) {
  TempDir tmp;
  fs::path out = tmp.path / "env.txt";
  ASSERT_EQ(setenv("KST_PROC_TEST_VAR", "from parent", 1), 0);
  std::wstring cmd = self_cmd(L"env KST_PROC_TEST_VAR " + wq(out));

  ASSERT_EQ(run_to_end(cmd), 0u);
  EXPECT_EQ(read_text(out), "=from parent");

  PStartOptions given;
  given.bInheritEnvironment = false;
  given.environment = {L"KST_PROC_TEST_VAR=given \x00e9"};
  ASSERT_EQ(run_to_end(cmd, given), 0u);
  // The wide U+00E9 reaches the child as UTF-8, the two bytes C3 A9.
  EXPECT_EQ(read_text(out), "=given \xc3\xa9");

  given.environment.clear();  // an empty block: nothing inherited
  ASSERT_EQ(run_to_end(cmd, given), 0u);
  EXPECT_EQ(read_text(out), "<unset>");
  // The variable was set in the test process itself and would otherwise be inherited by children
  // of later tests.
  unsetenv("KST_PROC_TEST_VAR");
}

TEST(ProcessStart, WorkingDirectoryAndHiddenStdio) {
  TempDir tmp;
  fs::path out = tmp.path / "out.txt";
  PStartOptions opt;
  opt.workingDirectory = tmp.path.string();
  ASSERT_EQ(run_to_end(self_cmd(L"cwd " + wq(out)), opt), 0u);
  // Both sides are made canonical because getcwd gives a resolved path, while the temporary
  // directory may have been named through a symbolic link.
  EXPECT_EQ(fs::canonical(read_text(out)), fs::canonical(tmp.path));

  // A bad working directory must come back as an error of the start itself, with no pid left in p,
  // and not as a child that starts and then fails.
  opt.workingDirectory = (tmp.path / "missing").string();
  PProcess p;
  EXPECT_EQ(pproc_Start(self_cmd(L"exit 0"), opt, &p), KST_E_INVALID_ARG);
  EXPECT_EQ(p.nPid, 0);

  PStartOptions hidden;
  hidden.bHidden = true;
  ASSERT_EQ(run_to_end(self_cmd(L"stdin " + wq(out)), hidden), 0u);
  EXPECT_EQ(read_text(out), "/dev/null");
}

// The program exists as bin/kst-true under the test's current directory but not under "elsewhere",
// so the start succeeds only if the relative path is resolved before the child changes directory.
TEST(ProcessStart, RelativeProgramPathIsOursNotTheChildDirectory) {
  TempDir tmp;
  fs::create_directory(tmp.path / "bin");
  fs::copy_file("/bin/true", tmp.path / "bin" / "kst-true");
  fs::create_directory(tmp.path / "elsewhere");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path);
  PStartOptions opt;
  opt.workingDirectory = (tmp.path / "elsewhere").string();
  PProcess p;
  KstStatus s = pproc_Start(L"bin/kst-true", opt, &p);
  // Restored before the assertion, which returns on failure and would leave later tests running in
  // a directory that TempDir removes.
  fs::current_path(old);
  ASSERT_EQ(s, KST_OK);
  EXPECT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 0u);
}

TEST(ProcessStart, ProgramThatCannotStart) {
  TempDir tmp;
  fs::path text = tmp.path / "notes.txt";
  write_file(text.c_str(), "hello");
  struct Case {
    std::wstring cmd;
    KstStatus want;
  } cases[] = {
      {L"kst-no-such-program-anywhere arg", KST_E_NOT_FOUND},
      {wq(tmp.path / "missing") + L" arg", KST_E_NOT_FOUND},
      {wq(text), KST_E_ACCESS_DENIED},  // exists, not executable
      {wq(tmp.path), KST_E_ACCESS_DENIED},
      {L"", KST_E_INVALID_ARG},
  };
  // Each case gets a fresh PProcess, so the pid check shows that this very start left none behind.
  for (const auto& c : cases) {
    PProcess p;
    EXPECT_EQ(pproc_Start(c.cmd, {}, &p), c.want) << text_WideToUtf8(c.cmd);
    EXPECT_EQ(p.nPid, 0);
  }
  // A bare name is searched on PATH only, never in the current directory.
  fs::copy_file("/bin/true", tmp.path / "kst-local-true");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path);
  PProcess p;
  KstStatus s = pproc_Start(L"kst-local-true", {}, &p);
  fs::current_path(old);
  EXPECT_EQ(s, KST_E_NOT_FOUND);
}

// A child started to end with its parent is started as any other: exit code, environment,
// working directory and hidden stdio all as asked.
TEST(ProcessStart, ChildEndingWithItsParentStartsAsAnyOther) {
  TempDir tmp;
  fs::path out = tmp.path / "out.txt";
  PStartOptions opt;
  opt.bEndWithParent = true;
  EXPECT_EQ(run_to_end(self_cmd(L"exit 7"), opt), 7u);
  EXPECT_EQ(run_to_end(self_cmd(L"signal 15"), opt), 128u + SIGTERM);
  opt.bInheritEnvironment = false;
  opt.environment = {L"KST_PROC_TEST_VAR=given"};
  opt.workingDirectory = tmp.path.string();
  opt.bHidden = true;
  ASSERT_EQ(run_to_end(self_cmd(L"env KST_PROC_TEST_VAR " + wq(out)), opt), 0u);
  EXPECT_EQ(read_text(out), "=given");
  ASSERT_EQ(run_to_end(self_cmd(L"cwd " + wq(out)), opt), 0u);
  EXPECT_EQ(fs::canonical(read_text(out)), fs::canonical(tmp.path));
  ASSERT_EQ(run_to_end(self_cmd(L"stdin " + wq(out)), opt), 0u);
  EXPECT_EQ(read_text(out), "/dev/null");
}

// A starter killed outright takes its bound child along; an unbound child lives on.
TEST(ProcessStart, ChildEndingWithItsParentEndsWhenTheParentIsKilled) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    TempDir tmp;
    fs::path pidFile = tmp.path / "pid";
    PProcess starter;
    ASSERT_EQ(pproc_Start(self_cmd(std::wstring(L"starter ") + (bound ? L"1 " : L"0 ") + wq(pidFile)), {}, &starter),
              KST_OK);
    // Polls for at most 1000 rounds of 10 ms, about 10 seconds. If the file never comes, atoi of
    // the empty text gives 0 and the next assertion stops the test.
    for (int k = 0; k < 1000 && !fs::exists(pidFile); ++k) usleep(10000);
    const int child = atoi(read_text(pidFile).c_str());
    ASSERT_GT(child, 0) << "the starter wrote no pid";
    // A zero time-out only asks for the state. Without this check, a child that had died early
    // would pass the bound case for the wrong reason.
    EXPECT_EQ(pproc_WaitForId(child, 0), KST_E_TIMEOUT) << "the child is not running";
    ASSERT_EQ(pproc_Terminate(starter), KST_OK);
    if (bound) {
      EXPECT_EQ(pproc_WaitForId(child, 10000), KST_OK) << "the bound child outlived its parent";
    } else {
      EXPECT_EQ(pproc_WaitForId(child, 300), KST_E_TIMEOUT) << "the unbound child ended too";
      // Nothing else ends the unbound child, which would go on sleeping for up to a minute.
      EXPECT_EQ(pproc_TerminateId(child), KST_OK);
    }
  }
}

TEST(ProcessStart, BareNameFoundOnPath) {
  PProcess p;
  // The quotes keep "exit 3" together as the single command string that -c takes.
  ASSERT_EQ(pproc_Start(L"sh -c \"exit 3\"", {}, &p), KST_OK);
  ASSERT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 3u);
}

TEST(ProcessWait, TimeOutThenTerminate) {
  PProcess p;
  ASSERT_EQ(pproc_Start(self_cmd(L"sleep 30000"), {}, &p), KST_OK);
  EXPECT_EQ(pproc_WaitForInputIdle(p, 10000), KST_OK);
  EXPECT_EQ(pproc_Wait(p, 50), KST_E_TIMEOUT);
  // A recognisable start value shows that the call leaves the out-parameter alone while the
  // process still runs.
  uint32_t code = 12345;
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_E_BUSY);
  EXPECT_EQ(code, 12345u);
  EXPECT_EQ(pproc_WaitForId(p.nPid, 20), KST_E_TIMEOUT);
  ASSERT_EQ(pproc_Terminate(p), KST_OK);
  // No wait comes between, so the exit code has to be available as soon as pproc_Terminate
  // returns; it is 128 + 9 = 137.
  ASSERT_EQ(pproc_GetExitCode(p, &code), KST_OK);
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_EQ(pproc_Terminate(p), KST_OK);  // already ended
}

TEST(ProcessWait, WaitForIdSeesAnEndedProcess) {
  PProcess p;
  ASSERT_EQ(pproc_Start(self_cmd(L"sleep 100"), {}, &p), KST_OK);
  // An ended but unreaped child still holds its pid, so a plain existence check would call it
  // running. Waiting by id must count it as ended and leave the exit code for pproc_Wait to
  // collect.
  EXPECT_EQ(pproc_WaitForId(p.nPid, 10000), KST_OK);  // ended, not yet reaped
  EXPECT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 0u);
}

TEST(ProcessWait, ClosedRunningChildIsReapedNotLeftAZombie) {
  int pid;
  {
    PProcess p;
    ASSERT_EQ(pproc_Start(self_cmd(L"sleep 100"), {}, &p), KST_OK);
    pid = p.nPid;
  }  // given up while running
  // Once it ends it must be gone from the process table, not a zombie.
  bool gone = false;
  for (int k = 0; k < 500 && !gone; ++k) {
    // Signal 0 sends nothing and only checks that the pid exists. It still succeeds for a zombie,
    // so ESRCH proves that the child was reaped.
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessWait, NoProcessIsAnError) {
  PProcess p;
  uint32_t code;
  EXPECT_EQ(pproc_Wait(p, 0), KST_E_INVALID_ARG);
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_E_INVALID_ARG);
  EXPECT_EQ(pproc_Terminate(p), KST_E_INVALID_ARG);
  EXPECT_EQ(pproc_WaitForInputIdle(p, 0), KST_E_INVALID_ARG);
}

// ---- other processes and our own ----

const PProcessEntry* find_pid(const std::vector<PProcessEntry>& list, int pid) {
  // The result points into the caller's list and is valid only while that list is unchanged.
  auto it = std::find_if(list.begin(), list.end(), [&](const PProcessEntry& e) { return e.nPid == pid; });
  return it == list.end() ? nullptr : &*it;
}

TEST(ProcessList, HoldsOurselvesByFileName) {
  std::vector<PProcessEntry> list;
  ASSERT_EQ(pproc_List(&list), KST_OK);
  const PProcessEntry* self = find_pid(list, pproc_CurrentId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->fileName, fs::path(pproc_ProgramPath()).filename().string());
  EXPECT_EQ(pproc_CurrentId(), static_cast<int>(getpid()));
  EXPECT_EQ(fs::path(pproc_ProgramPath()), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(fs::path(pproc_ProgramDir()), fs::path(pproc_ProgramPath()).parent_path());
}

TEST(ProcessList, DeletedExecutableKeepsItsNameAndCanBeEnded) {
  TempDir tmp;
  fs::path exe = tmp.path / "kst-sleeper";
  fs::copy_file("/bin/sleep", exe);
  PProcess p;
  ASSERT_EQ(pproc_Start(wq(exe) + L" 30", {}, &p), KST_OK);
  // Linux keeps the file's contents for the running process but marks its /proc exe link with "
  // (deleted)"; the listed name must come without that mark.
  fs::remove(exe);  // as an upgrade replaces a running program
  std::vector<PProcessEntry> list;
  ASSERT_EQ(pproc_List(&list), KST_OK);
  const PProcessEntry* e = find_pid(list, p.nPid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fileName, "kst-sleeper");

  EXPECT_EQ(pproc_TerminateId(p.nPid), KST_OK);
  // Ending by id does not go through p, so the handle still has to collect the exit code.
  ASSERT_EQ(pproc_Wait(p, 10000), KST_OK);
  EXPECT_EQ(p.nExitCode, 128u + SIGKILL);
}

TEST(ProcessList, EndingOrWaitingForAMissingProcess) {
  // A pid above the kernel's limit is never in use.
  EXPECT_EQ(pproc_TerminateId(1 << 30), KST_E_NOT_FOUND);
  // A process that does not exist counts as ended, so waiting succeeds, whereas ending it is
  // KST_E_NOT_FOUND.
  EXPECT_EQ(pproc_WaitForId(1 << 30, 10), KST_OK);
  EXPECT_EQ(pproc_TerminateId(0), KST_E_INVALID_ARG);
}

}  // namespace
