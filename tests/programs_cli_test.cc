// The built programs' shared command-line manners, run as processes: --version carries this
// build's stamp and revision, --help answers (also for one command and without doing it), and
// a wrong argument is named in one line, followed by one line pointing at --help.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/build_info.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

class ProgramsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kst_programs_cli_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* bin = std::getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "run through ctest";
    bin_ = bin;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a program of the build with every setting pointed into the test's folder; the unit
  // directory too, so that a command word that was wrongly carried out stays in the folder.
  Result Run(const std::string& program, const std::string& args) {
    std::string cmd = "cd '" + dir_ + "' && KST_REGISTRY='" + dir_ + "/reg/registry.db' KST_RUNTIME_DIR='" +
                      dir_ + "/run' KST_LOG_DIR='" + dir_ + "/log' KST_UNIT_DIR='" + dir_ +
                      "/unit' KST_SYSTEMCTL=/bin/false KST_EVENTLOG_FILE='" + dir_ + "/ev' '" + bin_ +
                      "/" + program + "' " + args + " >out.txt 2>err.txt";
    int st = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = Slurp(dir_ + "/out.txt");
    r.err = Slurp(dir_ + "/err.txt");
    return r;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // What the run left in the folder besides its two output files.
  std::string LeftBehind() const {
    std::string names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "out.txt" && n != "err.txt") names += n + " ";
    }
    return names;
  }
  std::string dir_, bin_;
};

const char* const kPrograms[][2] = {{"kstsvc", "service/kstsvc"},
                                    {"kstctl", "tools/kstctl/kstctl"},
                                    {"kstreg", "tools/kstreg/kstreg"},
                                    {"kstserver", "server/kstserver"}};

TEST_F(ProgramsCli, VersionAndHelpAnswerAndChangeNothing) {
  for (const auto& p : kPrograms) {
    Result v = Run(p[1], "--version");
    EXPECT_EQ(v.code, 0) << p[0];
    EXPECT_EQ(v.out, std::string(p[0]) + " " + build_Version() + " (revision " + build_Revision() + ")\n");
    EXPECT_NE(std::string(build_Revision()), "") << "the build names its revision";
    Result h = Run(p[1], "--help");
    EXPECT_EQ(h.code, 0) << p[0];
    EXPECT_NE(h.out.substr(0, h.out.find('\n')).find(p[0]), std::string::npos) << p[0] << ": " << h.out;
    EXPECT_EQ(LeftBehind(), "") << p[0];
  }
}

TEST_F(ProgramsCli, EachCommandAnswersItsOwnHelpWithoutRunningIt) {
  struct Case {
    const char* program;
    const char* args;
    const char* first;  // first line of the answer
  } cases[] = {
      {"service/kstsvc", "-install --help", "usage: kstsvc -install\n"},
      {"service/kstsvc", "/RunAsExe -h", "usage: kstsvc -runasexe\n"},
      {"tools/kstctl/kstctl", "stop --help", "usage: kstctl stop\n"},
      {"tools/kstctl/kstctl", "log --bogus --help", "usage: kstctl log [--follow]\n"},
      {"tools/kstreg/kstreg", "set K --help", "usage: kstreg [--registry FILE] set KEY NAME"},
  };
  for (const auto& c : cases) {
    Result r = Run(c.program, c.args);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << c.args << ": " << r.out;
    EXPECT_EQ(LeftBehind(), "") << c.args << " did something";
  }
}

TEST_F(ProgramsCli, AWrongArgumentIsNamedInOneLineAndPointsAtHelp) {
  struct Case {
    const char* program;
    const char* args;
    int code;
    const char* err;
  } cases[] = {
      {"tools/kstctl/kstctl", "status --jsn", 2,
       "kstctl: unknown option --jsn for status\nRun 'kstctl status --help' for its usage.\n"},
      {"tools/kstctl/kstctl", "checkin now", 2,
       "kstctl: unexpected argument now for checkin\nRun 'kstctl checkin --help' for its usage.\n"},
      {"tools/kstctl/kstctl", "frobnicate", 2,
       "kstctl: unknown command frobnicate\nRun 'kstctl --help' for its usage.\n"},
      {"tools/kstreg/kstreg", "get SOFTWARE --jsn", 2,
       "kstreg: unknown option --jsn for get\nRun 'kstreg get --help' for its usage.\n"},
      {"tools/kstreg/kstreg", "list", 2, "kstreg: list takes KEY\nRun 'kstreg list --help' for its usage.\n"},
      {"server/kstserver", "run --jsn", 2,
       "kstserver: unknown option --jsn for run\nRun 'kstserver run --help' for its usage.\n"},
      // kstsvc carries on ignoring unknown words, as it always did, and now says so.
      {"service/kstsvc", "-bogus", 0, "kstsvc: ignored \"-bogus\" (see kstsvc --help)\n"},
      {"service/kstsvc", "bogus", 0, "kstsvc: ignored \"bogus\" (see kstsvc --help)\n"},
  };
  for (const auto& c : cases) {
    Result r = Run(c.program, c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

}  // namespace
