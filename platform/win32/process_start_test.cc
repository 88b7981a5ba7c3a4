// Tests of starting, waiting for and ending processes on Windows. The test program is its own
// child: started with "--kst-child <mode> ..." it does the mode's one job while the C run-time
// initialises (before the test framework starts) and exits.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Modes: exit N | sleep MS | args FILE ARG... (the arguments as the child's run-time split them)
[[maybe_unused]] const bool g_child = [] {
  // In an ordinary test run this returns false and the framework starts as usual. With the flag
  // present no branch returns: each ends in _Exit, so a child never runs the tests itself.
  if (__argc < 3 || std::strcmp(__argv[1], "--kst-child") != 0) return false;
  const std::string mode = __argv[2];
  if (mode == "exit" && __argc > 3) std::_Exit(std::atoi(__argv[3]));
  if (mode == "sleep" && __argc > 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(__argv[3])));
    std::_Exit(0);
  }
  if (mode == "args" && __argc > 3) {
    // The system's own splitter, so the test does not check ours against itself.
    int n = 0;
    // Word 0 is the program, 1 the flag, 2 the mode and 3 the output file, so the arguments under
    // test begin at 4. Each becomes one line, and an empty argument an empty line.
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::string all;
    for (int k = 4; wargv && k < n; ++k) all += text_WideToUtf8(wargv[k]) + '\n';
    // The temporary stream is closed at the end of this statement. That must happen before _Exit,
    // which flushes no C++ streams.
    std::ofstream(__argv[3], std::ios::binary) << all;
    std::_Exit(0);
  }
  // An unknown mode or a missing operand ends with a code that no test expects.
  std::_Exit(97);
}();

// A fresh directory for one test, removed with its contents when the test's scope ends.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      fs::path p = fs::temp_directory_path() / ("kst-proc-" + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns true only if it made the directory itself, so a name already
      // taken leads to another try, up to 100.
      if (fs::create_directory(p, ec)) path = p;
    }
    EXPECT_FALSE(path.empty());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The program path is quoted because it may hold spaces. The tail is appended as it is, so callers
// pass only words that need no quoting.
std::wstring self_cmd(const std::wstring& tail) {
  return pproc_QuoteArgument(text_Utf8ToWide(pproc_ProgramPath())) + L" --kst-child " + tail;
}

TEST(ProcessStart, ExitCodesAndTerminate) {
  for (uint32_t want : {0u, 3u, 255u}) {
    PProcess p;
    ASSERT_EQ(pproc_Start(self_cmd(L"exit " + std::to_wstring(want)), {}, &p), KST_OK);
    EXPECT_GT(p.nPid, 0);
    EXPECT_EQ(pproc_Wait(p, 20000), KST_OK);
    // A start value different from each wanted code shows that the call really wrote its result.
    uint32_t code = 0xDEAD;
    EXPECT_EQ(pproc_GetExitCode(p, &code), KST_OK);
    EXPECT_EQ(code, want);
  }
  PProcess p;
  ASSERT_EQ(pproc_Start(self_cmd(L"sleep 60000"), {}, &p), KST_OK);
  // The child sleeps for 60 seconds, so a wait of 50 ms has to time out and leave it running.
  EXPECT_EQ(pproc_Wait(p, 50), KST_E_TIMEOUT);
  uint32_t code = 0xDEAD;
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_E_BUSY);
  // A refused query must leave the caller's variable alone.
  EXPECT_EQ(code, 0xDEADu);
  EXPECT_EQ(pproc_WaitForId(p.nPid, 0), KST_E_TIMEOUT);
  EXPECT_EQ(pproc_Terminate(p), KST_OK);
  // No wait is needed in between: pproc_Terminate returns only after the process has ended and its
  // code was read.
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_OK);
  EXPECT_EQ(code, 137u);
  EXPECT_EQ(pproc_Terminate(p), KST_OK) << "ending an ended process";
}

// The command line goes to the child as it stands, and the child's own splitter gives back
// what pproc_BuildCommandLine was given.
TEST(ProcessStart, ArgumentsArriveAsBuilt) {
  TempDir tmp;
  const fs::path out = tmp.path / "args.txt";
  // The cases that splitting rules tend to get wrong: a space, an empty word, an embedded quote, a
  // final backslash and letters outside ASCII.
  const std::vector<std::wstring> args = {L"plain", L"two words", L"", L"quote\"in", L"trailing\\", L"Grüße"};
  // The order must match the child's "args" mode, which takes the output file from word 3 and
  // reports from word 4 on.
  std::vector<std::wstring> all = {text_Utf8ToWide(pproc_ProgramPath()), L"--kst-child", L"args",
                                   text_Utf8ToWide(out.string())};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd;
  ASSERT_EQ(pproc_BuildCommandLine(all, &cmd), KST_OK);
  PProcess p;
  ASSERT_EQ(pproc_Start(cmd, {}, &p), KST_OK);
  ASSERT_EQ(pproc_Wait(p, 20000), KST_OK);
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string want;
  // Built in the child's format, so the start is "plain", "two words", then an empty line for the
  // empty argument.
  for (const auto& a : args) want += text_WideToUtf8(a) + '\n';
  EXPECT_EQ(ss.str(), want);
}

TEST(ProcessStart, ProgramThatCannotStartAndBadOptions) {
  TempDir tmp;
  PProcess p;
  const std::wstring missing = pproc_QuoteArgument(text_Utf8ToWide((tmp.path / "missing.exe").string()));
  EXPECT_EQ(pproc_Start(missing, {}, &p), KST_E_NOT_FOUND);
  // pproc_Start resets the object before anything else, so a failed start leaves no process in it.
  EXPECT_EQ(p.nPid, 0);
  EXPECT_EQ(pproc_Start(L"", {}, &p), KST_E_INVALID_ARG);
  PStartOptions o;
  o.workingDirectory = (tmp.path / "no-such-dir").string();
  // The directory is checked before a process is created, which is why this is an invalid argument
  // and not a start failure.
  EXPECT_EQ(pproc_Start(self_cmd(L"exit 0"), o, &p), KST_E_INVALID_ARG);
  uint32_t code = 0;
  // After failed starts p stands for no process, and both calls refuse it even with a timeout of
  // 0.
  EXPECT_EQ(pproc_Wait(p, 0), KST_E_INVALID_ARG);
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_E_INVALID_ARG);
}

TEST(ProcessStart, HiddenWithGivenEnvironmentInAnotherDirectory) {
  TempDir tmp;
  PStartOptions o;
  o.bHidden = true;
  o.bInheritEnvironment = false;
  // Without inheritance these two entries are the child's whole environment.
  o.environment = {L"KST_ONE=1", L"SystemRoot=C:\\windows"};
  o.workingDirectory = tmp.path.string();
  PProcess p;
  ASSERT_EQ(pproc_Start(self_cmd(L"exit 5"), o, &p), KST_OK);
  // The child must have ended before tmp is removed, as Windows does not delete a directory that
  // is a running process's current one.
  ASSERT_EQ(pproc_Wait(p, 20000), KST_OK);
  uint32_t code = 0;
  EXPECT_EQ(pproc_GetExitCode(p, &code), KST_OK);
  EXPECT_EQ(code, 5u);
}

TEST(ProcessList, HoldsOurselvesAndAStartedChildThatCanBeEnded) {
  PProcess p;
  ASSERT_EQ(pproc_Start(self_cmd(L"sleep 60000"), {}, &p), KST_OK);
  std::vector<PProcessEntry> list;
  ASSERT_EQ(pproc_List(&list), KST_OK);
  const std::string self = fs::path(pproc_ProgramPath()).filename().string();
  bool me = false, child = false;
  for (const auto& e : list) {
    // The id and the file name must both match, so an entry with the right id but another
    // program's name does not pass.
    me |= e.nPid == pproc_CurrentId() && text_EqualNoCaseUtf8(e.fileName, self);
    child |= e.nPid == p.nPid && text_EqualNoCaseUtf8(e.fileName, self);
  }
  EXPECT_TRUE(me) << self;
  EXPECT_TRUE(child);
  EXPECT_EQ(pproc_TerminateId(p.nPid), KST_OK);
  // pproc_TerminateId does not wait for the end, unlike pproc_Terminate, so the wait is a step of
  // its own.
  EXPECT_EQ(pproc_WaitForId(p.nPid, 20000), KST_OK);
  ASSERT_EQ(pproc_Wait(p, 20000), KST_OK);
  // p was not involved in the termination by id; pproc_Wait fetched the code through the handle p
  // still holds.
  EXPECT_EQ(p.nExitCode, 137u);
}

}  // namespace
