// kstserver's command line as a script meets it: --version, --help, VERB --help (which never
// runs the verb), and usage errors that name the wrong argument and point at --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/service.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;  // standard output and error together
};

// Runs kstserver with args in `cwd`, both outputs captured.
Outcome Kstserver(const std::vector<std::string>& args, const fs::path& cwd) {
  const char* bin = std::getenv("KST_TEST_BINARY_DIR");
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\" 2>&1", "sh", cwd.string(),
                                std::string(bin ? bin : ".") + "/server/kstserver"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r;
  if (psvc_RunCapture(argv, 60000, &r.out, &r.code) != KST_OK) r.code = -1;
  return r;
}

TEST(KstserverCli, VersionHelpAndUsageErrors) {
  fs::path cwd = fs::temp_directory_path() / ("kst-cli-" + std::to_string(std::random_device{}()));
  fs::create_directories(cwd);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> shows;  // each must appear in the output
  } cases[] = {
      {{"--version"}, 0, {"kstserver 2.0.0.0 (revision "}},
      {{"--help"}, 0, {"kstserver init DIR", "kstserver run DIR", "kstserver received DIR GUID", "VERB --help"}},
      {{"init", "--help"}, 0, {"kstserver init DIR [--port N] [--token T]"}},
      {{"run", "DIR", "--port", "1", "-h"}, 0, {"kstserver run DIR"}},
      {{}, 2, {"kstserver: no verb given\nRun 'kstserver --help' for its usage.\n"}},
      {{"status"}, 2, {"kstserver: unknown verb status\nRun 'kstserver --help' for its usage.\n"}},
      {{"agents", "DIR", "--jsn"}, 2, {"kstserver: unknown option --jsn for agents\nRun 'kstserver agents --help' for its usage.\n"}},
      {{"init", "--dir"}, 2, {"unknown option --dir for init\n"}},
      {{"props", "DIR", "GUID", "extra"}, 2, {"unexpected argument extra for props\n"}},
      {{"run", "DIR", "--port"}, 2, {"kstserver: --port needs a value\nRun 'kstserver run --help' for its usage.\n"}},
      {{"send", "DIR", "GUID", "T", "--infp", "a=b"}, 2, {"unknown option --infp for send\n"}},
      {{"run", "DIR", "--address", "localhost"}, 2, {"kstserver: --address wants an IPv4 address\n"}},
      {{"run", "DIR", "--address", "10.0.0.300"}, 2, {"--address wants an IPv4 address\n"}},
      {{"run", "DIR", "--connections", "0"}, 2, {"--connections wants 1..100000\n"}},
      {{"package", "--help"}, 0, {"kstserver package add DIR SOFTWAREID PKGDIR", "kstserver package list DIR"}},
      {{"package", "remove", "DIR"}, 2, {"package needs add or list, not remove\n"}},
      {{"package", "add", "DIR", "Prod1000"}, 2, {"package add needs DIR SOFTWAREID PKGDIR\n"}},
      {{"package", "add", "D", "P", "S", "--path", "P\\x", "--version", "1"}, 2, {"--path stands alone"}},
      {{"package", "add", "D", "P", "S", "--force"}, 2, {"unknown option --force for package\n"}},
      {{"uninstall-agent", "DIR", "nope"}, 2, {"not an agent GUID: nope\n"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = Kstserver(c.args, cwd);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const auto& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
    // A usage error is two lines: the error and the pointer at --help, not the whole help.
    if (c.code == 2) {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
  }
  // Nothing above made a folder or a file (init --help above all).
  EXPECT_TRUE(fs::is_empty(cwd));
  fs::remove_all(cwd);
}

}  // namespace
