// kstevent's command line: usage errors, help, and one event written into a given directory.
#include "tools/kstevent/kstevent_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "common/env_test_util.h"

namespace {

namespace fs = std::filesystem;

// Each case is one command line and its exit code. The failing ones are, in order: nothing given,
// a number with trailing text, a required option left out, an option without its value, and an
// unknown option.
TEST(KsteventCli, UsageErrorsGiveTwoAndHelpGivesZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{}, 2},
      {{"--id", "12x", "--severity", "1", "--text", "t"}, 2},
      {{"--id", "1", "--severity", "1"}, 2},
      {{"--id", "1", "--severity", "1", "--text"}, 2},
      {{"--id", "1", "--severity", "1", "--text", "t", "--colour", "red"}, 2},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(kstevent_Run(c.args, out, err), c.code) << (c.args.empty() ? "" : c.args[0]) << err.str();
  }
}

TEST(KsteventCli, WritesOneTefFileIntoTheGivenAgentDirectory) {
  std::random_device rd;
  // Random numbers in the name keep parallel or repeated runs out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("kst-kstevent-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root / "run");
  // Points the runtime directory and the registry into the temporary tree, so the run doesn't
  // touch those of the machine.
  test_SetEnv("KST_RUNTIME_DIR", (root / "run").string().c_str());
  test_SetEnv("KST_REGISTRY", (root / "registry.db").string().c_str());
  std::ostringstream out, err;
  ASSERT_EQ(kstevent_Run({"--id", "4100", "--severity", "2", "--text", "done", "--agent-dir", root.string()}, out, err),
            0)
      << err.str();
  // The output is the path and a newline; the last character is cut to get the bare path.
  const fs::path written = out.str().substr(0, out.str().size() - 1);
  EXPECT_EQ(written.parent_path(), root / "AgentDB" / "Event");
  EXPECT_EQ(written.extension(), ".tef");
  EXPECT_TRUE(fs::is_regular_file(written));
  test_UnsetEnv("KST_RUNTIME_DIR");
  test_UnsetEnv("KST_REGISTRY");
  fs::remove_all(root);
}

}  // namespace
