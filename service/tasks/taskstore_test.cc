// The task store: merging incoming packages (removal by Path, replace and merge modes, fresh
// names, refused IDs), building task files in path order, what survives a restart, and the
// registry times.
#include "service/tasks/taskstore.h"

#include <gtest/gtest.h>

#include "service/tasks/task_ini.h"
#include "service/tasks/task_schedule.h"
#include "service/tasks/tasks_test_util.h"

namespace {

using tasks_test::TasksEnv;

// Drives the store as a package would: Package lays out the unpack folder, Merge takes it in, and
// the tests then build and read the resulting files back.
class TaskStoreTest : public ::testing::Test {
 protected:
  TasksEnv env;
  // This body runs before env is destroyed, so the entries are freed while the lists still exist.
  ~TaskStoreTest() override { taskstore_EmptyLists(); }

  // One incoming package: TPath.ini with that Path and the given part files.
  void Package(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    // Wiped first, so that part files of an earlier package are not merged a second time.
    std::filesystem::remove_all(env.root / "AgUnpack" / "Task");
    std::filesystem::create_directories(env.root / "AgUnpack" / "Task");
    env.Write("AgUnpack/Task/TPath.ini", "[Task]\nPath=" + path + "\nTaskVersion=3\n");
    for (const auto& [name, text] : parts) env.Write("AgUnpack/Task/" + name, text);
  }
  KstStatus Merge(int32_t* removed = nullptr) {
    int32_t r = 0;
    KstStatus s = taskstore_MergePackage(&r);
    if (removed) *removed = r;
    return s;
  }
  std::wstring Value(const std::string& rel, const wchar_t* section, const wchar_t* key) {
    std::wstring v;
    kst_ignore(taskini_Text(env.db + L"/" + text_Utf8ToWide(rel), section, key, 260, L"<none>", &v), "test");
    return v;
  }
  size_t Count(qvSLL2 list) {
    size_t n = 0;
    auto* e = qvSLL2_XGetHead(list, 1, 1);
    for (; e; e = qvLL2_XGetNext(e)) ++n;
    // The walk above holds the list's lock, so it has to be given back before returning.
    qvSLL2_LockRelease(list);
    return n;
  }
};

// The body continues the [Task] section until it opens one of its own, so a leading "TaskName="
// line lands beside TaskID.
std::string Part(const std::string& id, const std::string& body) { return "[Task]\nTaskID=" + id + "\nVersion=1\n" + body; }

TEST_F(TaskStoreTest, PartsAreMergedInPathOrderIntoAPaddedTaskFile) {
  // Both parts set RunSeconds, so the value in the task file shows the order of merging. The modes
  // 0 and 1 play no role yet, since neither part is stored.
  Package("12AB:main:0;12AB:extra:1",
          {{"main.ini", Part("12AB:main", "TaskName=Scan\n[Settings]\nEnabled=1\nRunSeconds=1\n")},
           {"extra.ini", Part("12AB:extra", "[Settings]\nRunSeconds=7\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
  EXPECT_EQ(Value("Task/000012AB.tsk", L"Task", L"TaskID"), L"12AB");
  EXPECT_EQ(Value("Task/000012AB.tsk", L"Task", L"TaskName"), L"Scan");
  EXPECT_EQ(Value("Task/000012AB.tsk", L"Settings", L"RunSeconds"), L"7");  // the later part wins
  EXPECT_TRUE(env.Exists("AgentDB/Task/TPath.ini"));
  // Nine characters are cut to eight, where the shorter ID above was padded with four zeros.
  EXPECT_EQ(taskstore_TaskFilePath(L"ABCDEFGHI"), env.taskDir + L"/ABCDEFGH.tsk");
}

TEST_F(TaskStoreTest, RemovalFollowsPathBySubstring) {
  Package("T1:a:0;T2:b:0", {{"a.ini", Part("T1:a", "TaskName=A\n")}, {"b.ini", Part("T2:b", "TaskName=B\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
  // T1:a stays, being part of the entry T1:ab; T2:b goes with its task file.
  Package("T1:ab:0", {});
  int32_t removed = 0;
  ASSERT_EQ(Merge(&removed), KST_OK);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(env.Exists("AgentDB/Task/a.ini"));
  EXPECT_FALSE(env.Exists("AgentDB/Task/b.ini"));
  EXPECT_FALSE(env.Exists("AgentDB/Task/000000T2.tsk"));
  EXPECT_TRUE(env.Exists("AgentDB/Task/000000T1.tsk"));
  // An empty Path removes everything.
  Package("", {});
  ASSERT_EQ(Merge(&removed), KST_OK);
  // Merge starts from 0 on each call, so this 1 comes from the second removal and is not left over
  // from the first.
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(env.Exists("AgentDB/Task/a.ini"));
  EXPECT_FALSE(env.Exists("AgentDB/Task/000000T1.tsk"));
  EXPECT_EQ(Count(env.parts), 0u);
  EXPECT_EQ(Count(env.files), 0u);
}

TEST_F(TaskStoreTest, ReplaceAndMergeModes) {
  struct Case {
    const char* mode;
    // What OnlyFirst reads after a second package that no longer has it: mode 0 replaces the
    // stored part and loses the key, mode 1 merges and keeps it.
    const wchar_t* keptKey;
  } cases[] = {{"0", L"<none>"}, {"1", L"old"}};
  for (const Case& c : cases) {
    const std::string path = std::string("T9:p:") + c.mode;
    Package(path, {{"p.ini", Part("T9:p", "TaskName=X\nOnlyFirst=old\nBoth=1\n")}});
    ASSERT_EQ(Merge(), KST_OK);
    Package(path, {{"p.ini", Part("T9:p", "TaskName=X\nBoth=2\n")}});
    ASSERT_EQ(Merge(), KST_OK);
    // Built only after the second merge, so an "old" in the task file can have come only through
    // the stored part.
    ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
    EXPECT_EQ(Value("Task/p.ini", L"Task", L"OnlyFirst"), c.keptKey) << "mode " << c.mode;
    EXPECT_EQ(Value("Task/000000T9.tsk", L"Task", L"Both"), L"2") << "mode " << c.mode;
    EXPECT_EQ(Value("Task/000000T9.tsk", L"Task", L"OnlyFirst"), c.keptKey) << "mode " << c.mode;
    // Empties the store, so that the next mode starts with a part that is new again.
    Package("", {});
    ASSERT_EQ(Merge(), KST_OK);
  }
}

TEST_F(TaskStoreTest, AnIncomingPartWithATakenFileNameGetsAFreshName) {
  Package("T1:a:0", {{"a.ini", Part("T1:a", "TaskName=A\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  // Path still names T1:a, so its a.ini stays and the name is taken when T2:a arrives under it.
  Package("T1:a:0;T2:a:0", {{"a.ini", Part("T2:a", "TaskName=B\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
  EXPECT_EQ(Value("Task/a.ini", L"Task", L"TaskID"), L"T1:a");
  bool fresh = false;
  for (const auto& e : std::filesystem::directory_iterator(env.root / "AgentDB" / "Task")) {
    const std::string n = e.path().filename().string();
    // The fresh name keeps the start of the temporary name and ends in ".ini". The length test
    // guards the subtraction.
    if (n.rfind("tas", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".ini") fresh = true;
  }
  EXPECT_TRUE(fresh);
  EXPECT_EQ(Value("Task/000000T2.tsk", L"Task", L"TaskName"), L"B");
}

TEST_F(TaskStoreTest, UnsafeTaskIdsAndMissingPathsChangeNothing) {
  Package("../../x:a:0", {{"a.ini", Part("../../x:a", "TaskName=A\n")}});
  // The merge succeeds because it saw a part file, although it refused it. Nothing was marked, so
  // the build that follows has no work and reports KST_E_FAIL.
  ASSERT_EQ(Merge(), KST_OK);
  EXPECT_EQ(taskstore_BuildTaskFiles(0), KST_E_FAIL);
  EXPECT_FALSE(env.Exists("AgentDB/Task/a.ini"));
  EXPECT_EQ(Count(env.files), 0u);
  // One ID for each ground of refusal: backslash, slash, leading dot, empty text and a character
  // outside the set.
  for (const wchar_t* id : {L"a\\b", L"a/b", L".x", L"", L"x y"}) EXPECT_FALSE(taskstore_IsSafeId(id)) << id;
  EXPECT_TRUE(taskstore_IsSafeId(L"12AB"));
  // A package without a task path file leaves the store as it was.
  Package("T1:a:0", {{"a.ini", Part("T1:a", "TaskName=A\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  std::filesystem::remove_all(env.root / "AgUnpack" / "Task");
  // Path cannot be read, so the merge returns before its removal step and a.ini stays.
  EXPECT_EQ(Merge(), KST_E_FAIL);
  EXPECT_TRUE(env.Exists("AgentDB/Task/a.ini"));
}

TEST_F(TaskStoreTest, AgentKeysSurviveARestartButNotARebuild) {
  Package("T1:a:0", {{"a.ini", Part("T1:a", "TaskName=A\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
  const std::wstring tsk = env.taskDir + L"/000000T1.tsk";
  // No part sets this key, so only the task file holds it, and its fate shows whether that file
  // was merged over or rebuilt.
  ASSERT_EQ(taskini_WriteInt(tsk, L"Task", L"PendingTask", 1), KST_OK);
  // Restart: the lists are read from the directory and every task is merged over its file.
  taskstore_EmptyLists();
  ASSERT_EQ(taskstore_Load(), KST_OK);
  // One and not two: TPath.ini also ends in ".ini" but is not loaded as a part.
  EXPECT_EQ(Count(env.parts), 1u);
  EXPECT_EQ(Count(env.files), 1u);
  ASSERT_EQ(taskstore_BuildTaskFiles(1), KST_OK);
  EXPECT_EQ(Value("Task/000000T1.tsk", L"Task", L"PendingTask"), L"1");
  // A package that brings the task again rebuilds it from its parts alone.
  Package("T1:a:0", {{"a.ini", Part("T1:a", "TaskName=A2\n")}});
  ASSERT_EQ(Merge(), KST_OK);
  // With 0 the old task file is deleted before the parts are applied, which is what drops
  // PendingTask.
  ASSERT_EQ(taskstore_BuildTaskFiles(0), KST_OK);
  EXPECT_EQ(Value("Task/000000T1.tsk", L"Task", L"PendingTask"), L"<none>");
  EXPECT_EQ(Value("Task/000000T1.tsk", L"Task", L"TaskName"), L"A2");
}

TEST_F(TaskStoreTest, RegistryTimesFollowTheTaskVersion) {
  const std::wstring f = env.Write("AgentDB/Task/000000T1.tsk", "[Task]\nTaskID=T1\nVersion=1\nTaskName=A\n");
  int64_t t = 0;
  // Nothing has been saved for this task yet, so loading fails.
  EXPECT_EQ(taskreg_LoadTime(&t, f, L"NTTR"), KST_E_SCHED_FAIL);
  ASSERT_EQ(taskreg_SaveTime(1715328000, f, L"NTTR", false), KST_OK);
  // Saved as "NTTR" and found as "nttr": the name is matched without case.
  ASSERT_EQ(taskreg_LoadTime(&t, f, L"nttr"), KST_OK);
  EXPECT_EQ(t, 1715328000);
  // An unknown time name is refused, not stored under a new value.
  EXPECT_EQ(taskreg_SaveTime(1715328000, f, L"OTHER", false), KST_E_SCHED_FAIL);
  // "no run" and a finished schedule never reach the registry.
  ASSERT_EQ(taskreg_SaveTime(TASK_NO_RUN, f, L"NTTR", false), KST_OK);
  // The last argument marks the schedule as finished: the call reports KST_OK, yet 42 is not
  // stored and the earlier time is read back below.
  ASSERT_EQ(taskreg_SaveTime(42, f, L"NTTR", true), KST_OK);
  ASSERT_EQ(taskreg_LoadTime(&t, f, L"NTTR"), KST_OK);
  EXPECT_EQ(t, 1715328000);
  // Times after 2038 fit.
  ASSERT_EQ(taskreg_SaveTime(4102444800, f, L"LTTR", false), KST_OK);
  ASSERT_EQ(taskreg_LoadTime(&t, f, L"LTTR"), KST_OK);
  // This value is above 2147483647, the largest signed 32-bit number, so a narrower store would
  // change it.
  EXPECT_EQ(t, 4102444800);
  // A new version starts fresh.
  env.Write("AgentDB/Task/000000T1.tsk", "[Task]\nTaskID=T1\nVersion=2\nTaskName=A\n");
  EXPECT_EQ(taskreg_LoadTime(&t, f, L"NTTR"), KST_E_SCHED_FAIL);
  // The failed load also resets the output, which still held 4102444800 from the step before.
  EXPECT_EQ(t, 0);
  // Purge keeps only the loaded IDs; delete removes one.
  const std::wstring g = env.Write("AgentDB/Task/000000T2.tsk", "[Task]\nTaskID=T2\nVersion=1\nTaskName=B\n");
  ASSERT_EQ(taskreg_SaveTime(5, g, L"NTTR", false), KST_OK);
  // The argument names the IDs to keep, so T1 goes without being mentioned.
  ASSERT_EQ(taskreg_Purge({L"T2"}), KST_OK);
  RegKey root, sub;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root), KST_OK);
  // Each task has a key of its own, named by its task ID, directly below TASKREG_KEY.
  EXPECT_NE(reg_OpenKey(&root, L"T1", &sub), KST_OK);
  EXPECT_EQ(reg_OpenKey(&root, L"T2", &sub), KST_OK);
  ASSERT_EQ(taskreg_DeleteTask(g), KST_OK);
  EXPECT_NE(reg_OpenKey(&root, L"T2", &sub), KST_OK);
}

}  // namespace
