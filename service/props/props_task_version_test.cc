// "TaskVersion": reported only when every part the task path names is stored at that version
// or below.
#include "service/props/props_test_util.h"

namespace props_test {
namespace {

class TaskVersionTest : public PropsFixture {
 protected:
  fs::path TaskDir() const { return root / "AgentDB" / "Task"; }
  void Part(const std::string& file, const std::string& id, int version) {
    Write(TaskDir() / file, "[Task]\nTaskID=" + id + "\nVersion=" + std::to_string(version) + "\n");
  }
};

TEST_F(TaskVersionTest, ReportsTheVersionOnlyWhenEveryPartIsHeld) {
  const struct { const char* tpath; std::vector<std::pair<std::string, int>> parts; const wchar_t* expected; } cases[] = {
      {nullptr, {}, L"0"},                                                           // no task path file
      {"[Task]\nPath=\nTaskVersion=7\n", {}, L"7"},                                  // no tasks at all
      {"[Task]\nPath=T1:a:0;T1:b:1\nTaskVersion=5\n", {{"T1:a", 5}, {"T1:b", 3}}, L"5"},
      {"[Task]\nPath=T1:a:0,T2:x:1\nTaskVersion=5\n", {{"T1:a", 5}, {"T2:x", 6}}, L"0"},  // one above
      {"[Task]\nPath=T1:a:0;T1:b:1\nTaskVersion=5\n", {{"T1:a", 5}}, L"0"},          // one missing
      {"[Task]\nPath=t1:A:0\nTaskVersion=5\n", {{"T1:a", 1}}, L"5"},                 // IDs without case
      {"[Task]\nPath=T1\nTaskVersion=5\n", {{"T1", 1}}, L"0"},                       // entry without ":"
      {"[Task]\nPath=T1:a:0;\nTaskVersion=5\n", {{"T1:a", 1}}, L"5"},                // empty entries skipped
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    fs::remove_all(TaskDir());
    fs::create_directories(TaskDir());
    if (c.tpath) Write(TaskDir() / "TPath.ini", c.tpath);
    int i = 0;
    for (const auto& [id, version] : c.parts) Part("part" + std::to_string(i++) + ".ini", id, version);
    props_ReportTaskVersion(ctx);
    EXPECT_EQ(Value(Inc(), L"TaskVersion", L"Version"), c.expected);
    EXPECT_EQ(Value(Full(), L"TaskVersion", L"Version"), c.expected);
  }
}

TEST_F(TaskVersionTest, TaskPathWithoutVersionReportsNothingButClearsTheMarker) {
  Write(TaskDir() / "TPath.ini", "[Task]\nPath=T1:a:0\n");
  Write(root / "Props.ini", "[TaskVersion]\n##Delete##=1\n");
  props_ReportTaskVersion(ctx);
  EXPECT_EQ(Value(Inc(), L"TaskVersion", L"Version"), L"<missing>");
  EXPECT_EQ(Value(Inc(), L"TaskVersion", PROPS_DELETE_KEY), L"<missing>");
  EXPECT_FALSE(fs::exists(root / "FullProps.ini"));
}

// The task path file itself is no part, even when it carries a matching TaskID; a path longer
// than 260 characters is read whole.
TEST_F(TaskVersionTest, LongPathsAndThePathFileItself) {
  std::string path;
  for (int i = 0; i < 30; ++i) {
    std::string id = "TASK" + std::to_string(i) + ":part";
    path += id + ":1;";
    Part("p" + std::to_string(i) + ".ini", id, 2);
  }
  Write(TaskDir() / "TPath.ini", "[Task]\nPath=" + path + "\nTaskVersion=2\n");
  props_ReportTaskVersion(ctx);
  EXPECT_EQ(Value(Inc(), L"TaskVersion", L"Version"), L"2");

  Write(TaskDir() / "TPath.ini", "[Task]\nPath=X:y:0\nTaskVersion=2\nTaskID=X:y\nVersion=1\n");
  props_ReportTaskVersion(ctx);
  EXPECT_EQ(Value(Inc(), L"TaskVersion", L"Version"), L"0");
}

}  // namespace
}  // namespace props_test
