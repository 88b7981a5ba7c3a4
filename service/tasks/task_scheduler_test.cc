// The scheduler: loading, the run queue's order, the overdue rule, watched and unwatched runs,
// the time limit, idle tasks stopped by input, the logon signal's lapse, a reload while a task
// runs, and stored next runs across a restart. Runs go through a fake plugin.
#include "service/tasks/task_scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "service/tasks/scheduled_task.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/tasks_test_util.h"

namespace {

using tasks_test::Local;
using tasks_test::TaskText;
using tasks_test::TasksEnv;

// The fake plugin: runs are cookies 1, 2, ...; a run ends when the test says so.
struct FakePlugin {
  std::vector<std::wstring> started;  // task file names in start order
  std::set<uint32_t> ended, stopped, freed;
  uint32_t nextCookie = 1;
  bool bCookie = true, bMonitor = true;
};
FakePlugin* g_fake = nullptr;

int32_t FakeStatus(uint32_t c) { return g_fake->ended.count(c) || g_fake->stopped.count(c) ? 1 : 0; }
int32_t FakeStop(uint32_t c) { return g_fake->stopped.insert(c), 1; }
int32_t FakeFree(uint32_t c) { return g_fake->freed.insert(c), 1; }

KstStatus FakeRun(void*, const std::wstring& file, const std::shared_ptr<TaskRunRecord>& run) {
  g_fake->started.push_back(file.substr(file.find_last_of(L'/') + 1));
  if (g_fake->bMonitor) {
    run->pfnGetTaskStatus = FakeStatus;
    run->pfnStopTask = FakeStop;
    run->pfnFreeCookie = FakeFree;
  }
  if (g_fake->bCookie) run->pCookie = g_fake->nextCookie++;
  return KST_OK;
}

// The product of the task files whose name holds this text is missing.
std::wstring g_missing;
int32_t FakeCheck(const std::wstring& file) { return g_missing.empty() || file.find(g_missing) == std::wstring::npos; }

class SchedulerTest : public ::testing::Test {
 protected:
  TasksEnv env;
  FakePlugin fake;
  TaskScheduler* h = nullptr;
  SyncHandle schedEvent, stopEvent;

  SchedulerTest() {
    g_fake = &fake;
    g_missing.clear();
    env.now = Local("2024-05-10 09:00");
    EXPECT_EQ(sync_CreateEvent(true, false, &schedEvent), KST_OK);
    EXPECT_EQ(sync_CreateEvent(true, false, &stopEvent), KST_OK);
    Create();
  }
  ~SchedulerTest() override {
    if (h) kst_ignore(sched_Destroy(&h), "test");
    g_fake = nullptr;
  }
  void Create() {
    ASSERT_EQ(sched_Create(&h), KST_OK);
    ASSERT_EQ(sched_SetRunCallback(h, FakeRun, nullptr), KST_OK);
    ASSERT_EQ(sched_SetCheckCallback(h, FakeCheck), KST_OK);
    ASSERT_EQ(sched_SetTaskDirectory(h, env.taskDir), KST_OK);
    ASSERT_EQ(sched_SetObjects(h, nullptr, schedEvent.get(), stopEvent.get(), nullptr), KST_OK);
  }
  void Restart() {
    ASSERT_EQ(sched_Destroy(&h), KST_OK);
    Create();
    ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  }
  void Task(const std::string& file, const std::string& id, const std::string& schedule,
            const std::string& task = "", const std::string& settings = "") {
    env.Write("AgentDB/Task/" + file, TaskText(id, schedule, task, settings));
  }
  // One tick, then the scheduler thread's work done here.
  void TickAndRun() {
    ASSERT_EQ(sched_Tick(h), KST_OK);
    while (sched_RunOne(h)) {
    }
  }
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> n;
    for (const ScheduledTask* t = h->pTasks; t; t = t->pNext) n.push_back(t->szTaskName);
    return n;
  }
};

constexpr const char* kDaily10 = "Type=0\nStartDateTime=202405101000\nRepeatDays=1\n";

TEST_F(SchedulerTest, LoadsOnlyTasksThatPassTheirChecks) {
  Task("0000000A.tsk", "A", kDaily10);
  Task("0000000B.tsk", "B", "Type=9\n");
  Task("0000000C.tsk", "C", "Type=0\n");  // a daily task without a start date
  env.Write("AgentDB/Task/0000000D.tsk", "[Task]\nTaskID=D\nVersion=1\nTaskName=D\n[Schedule]\n" + std::string(kDaily10));
  Task("0000000E.tsk", "E", kDaily10, "Platforms=W95:*\n");
  Task("0000000F.tsk", "F", kDaily10, "PendingTask=1\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  EXPECT_EQ(Names(), std::vector<std::wstring>{L"A"});
  EXPECT_EQ(h->pTasks->nPriority, 99u);
  EXPECT_EQ(env.Count(0x29), 1);
  EXPECT_EQ(sched_LoadTasks(h), KST_E_SCHED_FAIL);  // loaded already
  EXPECT_EQ(env.Count(0x2A), 1);
  // A task whose product is missing is marked pending and waits for the recheck.
  Task("0000000G.tsk", "G", kDaily10);
  g_missing = L"0000000G";
  ASSERT_EQ(sched_RequestReload(h), KST_OK);
  ASSERT_EQ(sched_Tick(h), KST_OK);
  EXPECT_EQ(Names(), std::vector<std::wstring>{L"A"});
  EXPECT_EQ(taskini_Number(env.taskDir + L"/0000000G.tsk", L"Task", L"PendingTask"), 1);
  kst_ignore(sched_RecheckPending(h, 1), "G fails again; its place in the directory decides");
  EXPECT_EQ(h->bReloadRequested, 1);  // F was pending and passes now
  EXPECT_EQ(taskini_Number(env.taskDir + L"/0000000G.tsk", L"Task", L"PendingTask"), 1);
  g_missing.clear();
  ASSERT_EQ(sched_RecheckPending(h, 1), KST_OK);
  ASSERT_EQ(sched_Tick(h), KST_OK);
  EXPECT_EQ(Names().size(), 3u);  // A, F and G
}

TEST_F(SchedulerTest, QueueOrderIsTimeThenPriorityNewcomersFirst) {
  Task("0000000A.tsk", "A", kDaily10, "TaskPriority=10\n");
  Task("0000000B.tsk", "B", kDaily10, "TaskPriority=5\n");
  Task("0000000C.tsk", "C", "Type=0\nStartDateTime=202405100959\nRepeatDays=1\n", "TaskPriority=50\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  ScheduledTask* byName[3] = {};
  for (ScheduledTask* t = h->pTasks; t; t = t->pNext) byName[t->szTaskName[0] - L'A'] = t;
  sched_Enqueue(h, byName[0]);
  sched_Enqueue(h, byName[1]);
  sched_Enqueue(h, byName[2]);
  // A second task of priority 5 at 10:00, queued last, goes before the earlier 5.
  auto late5 = std::make_unique<ScheduledTask>();
  Task("0000000D.tsk", "D", kDaily10, "TaskPriority=5\n");
  task_Init(late5.get(), h);
  ASSERT_EQ(task_Load(late5.get(), env.taskDir + L"/0000000D.tsk"), KST_OK);
  sched_Enqueue(h, late5.get());
  std::vector<std::wstring> order;
  for (ScheduledTask* q = h->pQueueHead; q; q = q->pNextQueued) order.push_back(q->szTaskName);
  EXPECT_EQ(order, (std::vector<std::wstring>{L"C", L"D", L"B", L"A"}));
  for (ScheduledTask* q = h->pQueueHead; q; q = q->pNextQueued) EXPECT_EQ(q->bQueued, 1);
  h->pQueueHead = nullptr;
  late5.reset();
}

TEST_F(SchedulerTest, OverdueRuns59SecondsLateOrWithRunIfMissed) {
  Task("0000000A.tsk", "A", kDaily10);
  Task("0000000B.tsk", "B", "Type=0\nStartDateTime=202405101000\nRepeatDays=1\nRunIfMissed=1\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  env.now = Local("2024-05-10 10:00") + 60;
  TickAndRun();
  EXPECT_EQ(fake.started, std::vector<std::wstring>{L"0000000B.tsk"});
  EXPECT_EQ(env.Count(0x30), 1);
  for (const ScheduledTask* t = h->pTasks; t; t = t->pNext)
    EXPECT_EQ(task_GetNextRun(t), Local("2024-05-11 10:00")) << t->szTaskName;
  // The skipped run's new time is stored too.
  int64_t stored = 0;
  ScheduledTask* a = h->pTasks->szTaskName == std::wstring(L"A") ? h->pTasks : h->pTasks->pNext;
  ASSERT_EQ(task_LoadNextRun(a, &stored), KST_OK);
  EXPECT_EQ(stored, Local("2024-05-11 10:00"));
  fake.started.clear();
  env.now = Local("2024-05-11 10:00") + 59;
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 2u);
}

TEST_F(SchedulerTest, WatchedAndUnwatchedRuns) {
  Task("0000000A.tsk", "A", kDaily10, "", "StopAfterMinutes=2\n");
  Task("0000000B.tsk", "B", kDaily10);  // no limit: not watched
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  env.now = Local("2024-05-10 10:00");
  TickAndRun();
  ASSERT_EQ(fake.started.size(), 2u);
  ASSERT_EQ(h->RunningList.size(), 1u);
  const uint32_t watched = fake.started[0] == L"0000000A.tsk" ? 1 : 2;
  const uint32_t other = 3 - watched;
  EXPECT_EQ(fake.freed, std::set<uint32_t>{other});  // freed right after its start
  env.now += 60;
  TickAndRun();
  EXPECT_EQ(h->RunningList.size(), 1u);
  env.now += 60;  // two minutes: the limit
  TickAndRun();
  EXPECT_TRUE(h->RunningList.empty());
  EXPECT_EQ(fake.stopped, std::set<uint32_t>{watched});
  EXPECT_EQ(env.Count(0x2D), 1);
  // A run that ends by itself is seen as ended, not stopped.
  env.now = Local("2024-05-11 10:00");
  TickAndRun();
  ASSERT_EQ(h->RunningList.size(), 1u);
  const uint32_t next = h->RunningList[0]->pRun->pCookie;
  fake.ended.insert(next);
  TickAndRun();
  EXPECT_TRUE(h->RunningList.empty());
  EXPECT_EQ(fake.stopped.count(next), 0u);
  EXPECT_EQ(fake.freed.count(next), 1u);
  EXPECT_EQ(env.Count(0x2E), 1);
  // A plugin without the monitoring exports is not watched, whatever its limit.
  fake.bMonitor = false;
  env.now = Local("2024-05-12 10:00");
  TickAndRun();
  EXPECT_TRUE(h->RunningList.empty());
}

TEST_F(SchedulerTest, IdleTaskStopsAtInput) {
  int64_t stamp = 1;
  TasksContext c = tasks_Ctx();
  c.pfnInputStamp = [&stamp](int64_t* s) { *s = stamp; return true; };
  tasks_SetContext(c);
  Task("0000000I.tsk", "I", "Type=6\nIdleMinutes=1\n", "", "StopAfterMinutes=60\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  for (int i = 0; i < 130 && fake.started.empty(); ++i) {
    env.now += 1;
    TickAndRun();
  }
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_GE(h->nIdleSeconds, 60);
  ASSERT_EQ(h->RunningList.size(), 1u);
  env.now += 1;
  TickAndRun();
  EXPECT_EQ(h->RunningList.size(), 1u);
  stamp = 2;  // a key press
  env.now += 1;
  TickAndRun();
  EXPECT_TRUE(h->RunningList.empty());
  EXPECT_EQ(fake.stopped.size(), 1u);
  // Without a session to ask, the machine is never idle.
  c.pfnInputStamp = [](int64_t*) { return false; };
  tasks_SetContext(c);
  for (int i = 0; i < 200; ++i) {
    env.now += 1;
    TickAndRun();
  }
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(SchedulerTest, LogonSignalRunsLogonTasksAndLapsesAfter102Ticks) {
  ASSERT_EQ(sched_SignalLogon(h, 1), KST_OK);
  int ticks = 0;
  while (h->bLogonSignal && ticks < 500) {
    ASSERT_EQ(sched_Tick(h), KST_OK);
    ++ticks;
  }
  EXPECT_EQ(ticks, 102);
  Task("0000000L.tsk", "L", "Type=5\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  ASSERT_EQ(sched_SignalLogon(h, 1), KST_OK);
  TickAndRun();
  EXPECT_TRUE(fake.started.empty());
  env.now += 60;
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(h->bLogonSignal, 0);  // the run spends the signal
}

TEST_F(SchedulerTest, StoredEarlierNextRunMakesATaskOverdueAfterARestart) {
  Task("0000000A.tsk", "A", kDaily10);
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  // The agent stops before 10:00 and starts again at 10:00:30: the stored 10:00 is due.
  env.now = Local("2024-05-10 10:00") + 30;
  Restart();
  EXPECT_EQ(task_GetNextRun(h->pTasks), Local("2024-05-10 10:00"));
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
  // After the run the new time is stored, so a second restart does not repeat it.
  env.now += 5;
  Restart();
  EXPECT_EQ(task_GetNextRun(h->pTasks), Local("2024-05-11 10:00"));
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(SchedulerTest, AFinishedScheduleIsDroppedAndItsStateDeleted) {
  Task("0000000O.tsk", "O", "Type=3\nStartDateTime=202405101000\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  env.now = Local("2024-05-10 10:00");
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(h->pTasks->bEnabled, 0);
  RegKey root, sub;
  ASSERT_EQ(reg_OpenKey(REG_HKLM, TASKREG_KEY, &root), KST_OK);
  EXPECT_NE(reg_OpenKey(&root, L"O", &sub), KST_OK);
  TickAndRun();
  EXPECT_EQ(h->pTasks, nullptr);
}

TEST_F(SchedulerTest, ReloadWhileATaskRunsLeavesItToTheSchedulerThread) {
  Task("0000000A.tsk", "A", kDaily10);
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  env.now = Local("2024-05-10 10:00");
  // A run callback that waits until the reload has happened.
  static std::atomic<int> phase{0};
  phase = 0;
  ASSERT_EQ(sched_SetRunCallback(h, [](void*, const std::wstring&, const std::shared_ptr<TaskRunRecord>&) {
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    return KST_OK;
  }, nullptr), KST_OK);
  ASSERT_EQ(sched_Tick(h), KST_OK);
  std::thread worker([this] { sched_RunOne(h); });
  while (phase != 1) std::this_thread::yield();
  ASSERT_EQ(sched_RequestReload(h), KST_OK);
  ASSERT_EQ(sched_Tick(h), KST_OK);  // destroys the list but not the running task
  phase = 2;
  worker.join();
  EXPECT_EQ(Names(), std::vector<std::wstring>{L"A"});
  EXPECT_EQ(h->pBusyTask, nullptr);
}

TEST_F(SchedulerTest, SchedulerThreadWorksOffTheQueueAndStops) {
  Task("0000000A.tsk", "A", kDaily10);
  Task("0000000B.tsk", "B", kDaily10);
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  std::thread thread([this] { kst_ignore(sched_Run(h), "test"); });
  env.now = Local("2024-05-10 10:00");
  ASSERT_EQ(sched_Tick(h), KST_OK);
  for (int i = 0; i < 500; ++i) {
    bool idle = false;
    {
      std::lock_guard<std::recursive_mutex> lock(*h->pQueueLock);
      idle = !h->pQueueHead && !h->pBusyTask && fake.started.size() == 2;
    }
    if (idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sync_SetEvent(stopEvent.get()), KST_OK);
  thread.join();
  EXPECT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(env.Count(0x2F), 2);
}

}  // namespace

namespace {

TEST_F(SchedulerTest, ADialUpIsSeenByOnePassOnly) {
  SyncHandle dial;
  ASSERT_EQ(sync_CreateNamedEvent("QRVAgentDialUpDetectedEvent", true, false, &dial), KST_OK);
  ASSERT_EQ(sched_SetObjects(h, nullptr, schedEvent.get(), stopEvent.get(), dial.get()), KST_OK);
  Task("0000000U.tsk", "U", "Type=8\n");
  ASSERT_EQ(sched_LoadTasks(h), KST_OK);
  TickAndRun();
  EXPECT_TRUE(fake.started.empty());
  ASSERT_EQ(sync_SetEvent(dial.get()), KST_OK);
  TickAndRun();  // the pass that sees the event sets the run time; the next one queues it
  EXPECT_NE(sync_Wait(dial.get(), 0), SYNC_WAIT_OBJECT_0);  // reset by the pass
  TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
  for (int i = 0; i < 5; ++i) TickAndRun();
  EXPECT_EQ(fake.started.size(), 1u);
}

}  // namespace
