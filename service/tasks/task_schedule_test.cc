// The schedule kinds: the [Schedule] checks of each load, and the run times each calendar
// kind gives one after another (each computed at the previous run's time), in Europe/Berlin.
#include "service/tasks/task_schedule.h"

#include <gtest/gtest.h>

#include "service/tasks/task_scheduler.h"
#include "service/tasks/tasks_test_util.h"

namespace {

using tasks_test::Local;
using tasks_test::ShowLocal;

// Checks the schedule kinds in three ways: tables of schedule texts for loading and for run times,
// single tests for clock changes, random delay and the once mark, and a walk through the event
// kinds. The fixture writes a text to a task file, builds the kind and loads it. Time, random
// draws and uptime come from env, and the owner's fields stand in for the logon and idle signals,
// so a test sets these before it calls ComputeNextRun.
struct LoadCase {
  const char* name;
  int type;
  const char* schedule;
  bool bLoads;
};

// The rows check whether Load succeeds, not which reason it logs. In the month masks 8 is April, 2
// is February and 4096 lies past December. TaskFinished=2 still loads for the once kind, while 5
// stops the immediate kind. UntilOption 2 loads because that value is first rejected when a run
// time is computed.
const LoadCase kLoadCases[] = {
    {"daily", 0, "StartDateTime=202405101000\nRepeatDays=1\n", true},
    {"no start date", 0, "RepeatDays=1\n", false},
    {"start day 0", 0, "StartDateTime=202405001000\nRepeatDays=1\n", false},
    {"start month 13", 0, "StartDateTime=202413011000\nRepeatDays=1\n", false},
    {"RepeatDays 0", 0, "StartDateTime=202405101000\nRepeatDays=0\n", false},
    {"stop date zero", 0, "StartDateTime=202405101000\nRepeatDays=1\nStopDateValid=1\nStopDateTime=0\n", false},
    {"RepeatInterval 0", 0, "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatInterval=0\n", false},
    {"UntilDuration 0", 0, "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatInterval=1\nUntilOption=1\nUntilDuration=0\n", false},
    {"UntilOption 2 loads", 0, "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatInterval=1\nUntilOption=2\n", true},
    {"weekly", 1, "StartDateTime=202405101000\nRepeatWeeks=1\nMaskDaysOfWeek=2\n", true},
    {"weekly mask 0", 1, "StartDateTime=202405101000\nRepeatWeeks=1\nMaskDaysOfWeek=0\n", false},
    {"weekly mask without weekdays", 1, "StartDateTime=202405101000\nRepeatWeeks=1\nMaskDaysOfWeek=128\n", false},
    {"weekly RepeatWeeks 0", 1, "StartDateTime=202405101000\nRepeatWeeks=0\nMaskDaysOfWeek=2\n", false},
    {"monthly day", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=31\nMaskMonthsOfYear=4095\n", true},
    {"monthly option 2", 2, "StartDateTime=202405101000\nMonthOption=2\nMaskMonthsOfYear=4095\n", false},
    {"monthly day 0", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=0\nMaskMonthsOfYear=4095\n", false},
    {"monthly day 32", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=32\nMaskMonthsOfYear=4095\n", false},
    {"31st of April only", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=31\nMaskMonthsOfYear=8\n", false},
    {"29th of February only", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=29\nMaskMonthsOfYear=2\n", true},
    {"week 6", 2, "StartDateTime=202405101000\nMonthOption=1\nWeekNumOfMonth=6\nDayOfWeek=2\nMaskMonthsOfYear=4095\n", false},
    {"weekday 0", 2, "StartDateTime=202405101000\nMonthOption=1\nWeekNumOfMonth=1\nDayOfWeek=0\nMaskMonthsOfYear=4095\n", false},
    {"weekday 8", 2, "StartDateTime=202405101000\nMonthOption=1\nWeekNumOfMonth=1\nDayOfWeek=8\nMaskMonthsOfYear=4095\n", false},
    {"month mask beyond December", 2, "StartDateTime=202405101000\nMonthOption=0\nDayNumOfMonth=1\nMaskMonthsOfYear=4096\n", false},
    {"once", 3, "StartDateTime=202405101000\n", true},
    {"once finished 1", 3, "StartDateTime=202405101000\nTaskFinished=1\n", false},
    {"once finished 2", 3, "StartDateTime=202405101000\nTaskFinished=2\n", true},
    {"idle", 6, "IdleMinutes=5\n", true},
    {"idle 0 minutes", 6, "IdleMinutes=0\n", false},
    {"immediate", 7, "", true},
    {"immediate finished", 7, "TaskFinished=5\n", false},
    {"logon", 5, "", true},
};

class ScheduleTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, and a test's local schedules go before both, so the
  // owner pointer they hold stays valid as long as they live.
  tasks_test::TasksEnv env;
  TaskScheduler owner;

  std::unique_ptr<TaskSchedule> Load(int type, const std::string& schedule, KstStatus* status) {
    // The path is the same for every load in a test. A second load replaces the text under an
    // earlier schedule, which matters for the once and immediate kinds because they go back to the
    // file for TaskFinished.
    const std::wstring file = env.Write("AgentDB/Task/0000T001.tsk", tasks_test::TaskText("T001", schedule));
    auto s = task_CreateSchedule(type, &owner);
    *status = s ? s->Load(file) : KST_E_SCHED_FAIL;
    return s;
  }
  std::unique_ptr<TaskSchedule> MustLoad(int type, const std::string& schedule) {
    KstStatus st = KST_OK;
    auto s = Load(type, schedule, &st);
    // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void. The
    // schedule is handed back even when its load failed.
    EXPECT_EQ(st, KST_OK) << schedule;
    return s;
  }
  // The run times from `now` on: each computed at the previous one's time.
  std::vector<std::string> Runs(TaskSchedule* s, int64_t now, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      // The clock stands exactly on the previous run when the next one is computed. A run time
      // equal to now counts as past, so the search has to move on: at 11:00 sharp a 30 minute
      // repetition gives 11:30.
      env.now = now;
      if (s->ComputeNextRun() != KST_OK) {
        // A failure or the end of the schedule becomes the last entry, so a row can expect it like
        // a run time.
        out.push_back("fails");
        break;
      }
      if (s->GetNextRun() == TASK_NO_RUN) {
        out.push_back("finished");
        break;
      }
      now = s->GetNextRun();
      // Sixteen characters keep the date, hour and minute and drop the seconds.
      out.push_back(ShowLocal(now).substr(0, 16));
    }
    return out;
  }
};

TEST_F(ScheduleTest, LoadChecks) {
  for (const LoadCase& c : kLoadCases) {
    KstStatus st = KST_OK;
    auto s = Load(c.type, c.schedule, &st);
    EXPECT_EQ(st == KST_OK, c.bLoads) << c.name;
  }
  // 9 is the first number past the last kind.
  EXPECT_EQ(task_CreateSchedule(9, &owner), nullptr);
}

struct RunCase {
  const char* name;
  int type;
  const char* schedule;
  const char* now;
  std::vector<std::string> runs;
};

// Two rows rest on calendar gaps. The 29th of February from 2097 on skips 2100, which is no leap
// year, and lands in 2104, inside the twelve years the monthly search covers. The last Monday of
// February 2100 is the 22nd: the month starts on a Monday and has 28 days, so the fourth Monday is
// the last.
TEST_F(ScheduleTest, CalendarRunTimes) {
  // The window from 22:00 until 02:00 is -20 hours, plus a day 4 hours, and gives 00:00 and 01:00
  // after 23:30. The slot at 02:00 is out, because the daily, weekly and monthly kinds exclude the
  // window's end. The once kind includes it, so its 60 minute window still gives 11:00. Weekly
  // mask 18 is Monday (2) plus Thursday (16). Its weeks are counted from Sunday 3 March 2024, so
  // every second one starts on 17 and 31 March.
  const RunCase cases[] = {
      {"every 2 days, before today's time", 0, "StartDateTime=202405071000\nRepeatDays=2\n", "2024-05-10 09:00",
       {"2024-05-11 10:00", "2024-05-13 10:00"}},
      {"every 2 days, after today's time", 0, "StartDateTime=202405071000\nRepeatDays=2\n", "2024-05-10 11:00",
       {"2024-05-11 10:00"}},
      {"every 30 minutes until 12:00", 0,
       "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatOption=1\nRepeatInterval=30\nUntilTime=000000001200\n",
       "2024-05-10 10:45", {"2024-05-10 11:00", "2024-05-10 11:30", "2024-05-11 10:00"}},
      {"window across midnight", 0,
       "StartDateTime=202405102200\nRepeatDays=1\nTaskRepeatable=1\nRepeatOption=0\nRepeatInterval=1\nUntilTime=000000000200\n",
       "2024-05-10 23:30", {"2024-05-11 00:00", "2024-05-11 01:00", "2024-05-11 22:00"}},
      {"stop date", 0, "StartDateTime=202405101000\nRepeatDays=1\nStopDateValid=1\nStopDateTime=20240512\n",
       "2024-05-10 08:00", {"2024-05-10 10:00", "2024-05-11 10:00", "2024-05-12 10:00", "finished"}},
      {"start ten years back", 0, "StartDateTime=201405101000\nRepeatDays=3\n", "2024-05-10 12:00",
       {"2024-05-11 10:00", "2024-05-14 10:00"}},
      {"both clock changes keep 10:00", 0, "StartDateTime=202403291000\nRepeatDays=1\n", "2024-03-29 11:00",
       {"2024-03-30 10:00", "2024-03-31 10:00", "2024-04-01 10:00"}},
      {"autumn change", 0, "StartDateTime=202410251000\nRepeatDays=1\n", "2024-10-26 11:00",
       {"2024-10-27 10:00", "2024-10-28 10:00"}},
      {"02:30 in the spring gap runs at 03:00", 0, "StartDateTime=202403300230\nRepeatDays=1\n", "2024-03-30 03:00",
       {"2024-03-31 03:00", "2024-04-01 02:30"}},
      {"weekly every 2 weeks on Monday and Thursday", 1,
       "StartDateTime=202403040900\nRepeatWeeks=2\nMaskDaysOfWeek=18\n", "2024-03-04 08:00",
       {"2024-03-04 09:00", "2024-03-07 09:00", "2024-03-18 09:00", "2024-03-21 09:00", "2024-04-01 09:00"}},
      {"weekly, started long ago", 1, "StartDateTime=201403030900\nRepeatWeeks=2\nMaskDaysOfWeek=2\n",
       "2024-05-10 12:00", {"2024-05-13 09:00", "2024-05-27 09:00"}},
      {"monthly day 31", 2, "StartDateTime=202401010800\nMonthOption=0\nDayNumOfMonth=31\nMaskMonthsOfYear=4095\n",
       "2024-01-01 00:00", {"2024-01-31 08:00", "2024-03-31 08:00", "2024-05-31 08:00", "2024-07-31 08:00", "2024-08-31 08:00"}},
      {"last Friday", 2,
       "StartDateTime=202401010800\nMonthOption=1\nWeekNumOfMonth=5\nDayOfWeek=6\nMaskMonthsOfYear=4095\n",
       "2024-01-01 00:00", {"2024-01-26 08:00", "2024-02-23 08:00", "2024-03-29 08:00", "2024-04-26 08:00", "2024-05-31 08:00"}},
      {"second Tuesday of March and June", 2,
       "StartDateTime=202401010800\nMonthOption=1\nWeekNumOfMonth=2\nDayOfWeek=3\nMaskMonthsOfYear=36\n",
       "2024-01-01 00:00", {"2024-03-12 08:00", "2024-06-11 08:00", "2025-03-11 08:00"}},
      {"last Monday of February 2100", 2,
       "StartDateTime=210001010800\nMonthOption=1\nWeekNumOfMonth=5\nDayOfWeek=2\nMaskMonthsOfYear=2\n",
       "2100-01-01 00:00", {"2100-02-22 08:00"}},
      {"29th of February skips 2100", 2,
       "StartDateTime=209701010800\nMonthOption=0\nDayNumOfMonth=29\nMaskMonthsOfYear=2\n",
       "2097-01-01 00:00", {"2104-02-29 08:00"}},
      {"once ahead", 3, "StartDateTime=202405101000\n", "2024-05-10 09:00", {"2024-05-10 10:00"}},
      {"once missed without RunIfMissed", 3, "StartDateTime=202405101000\n", "2024-05-10 11:00", {"finished"}},
      {"once missed with RunIfMissed", 3, "StartDateTime=202405101000\nRunIfMissed=1\n", "2024-05-10 11:00",
       {"2024-05-10 10:00"}},
      {"once repeating in its window", 3,
       "StartDateTime=202405101000\nTaskRepeatable=1\nRepeatOption=1\nRepeatInterval=20\nUntilOption=1\nUntilDuration=60\n",
       "2024-05-10 10:10", {"2024-05-10 10:20", "2024-05-10 10:40", "2024-05-10 11:00", "finished"}},
      {"bad repeat option", 0,
       "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatOption=3\nRepeatInterval=1\n",
       "2024-05-10 11:00", {"fails"}},
      {"bad until option", 0,
       "StartDateTime=202405101000\nRepeatDays=1\nTaskRepeatable=1\nRepeatInterval=1\nUntilOption=2\n",
       "2024-05-10 11:00", {"fails"}},
  };
  for (const RunCase& c : cases) {
    auto s = MustLoad(c.type, c.schedule);
    // MustLoad has already reported the failure; the check just avoids a null pointer.
    if (!s) continue;
    // The length of the expected list sets how many runs are computed, so a row says nothing about
    // later ones.
    EXPECT_EQ(Runs(s.get(), Local(c.now), static_cast<int>(c.runs.size())), c.runs) << c.name;
  }
}

TEST_F(ScheduleTest, ClockChangesShiftTheUtcDistanceNotTheClockTime) {
  auto s = MustLoad(0, "StartDateTime=202403301000\nRepeatDays=1\n");
  // An hour past the run of 30 March, so the first result is on 31 March, the day summer time
  // begins.
  env.now = Local("2024-03-30 11:00");
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  const int64_t a = s->GetNextRun();
  env.now = a;
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  EXPECT_EQ(s->GetNextRun() - a, 86400);  // 31 Mar to 1 Apr, both summer time
  // 10:00 is 09:00 UTC on 30 March and 08:00 UTC on the 31st, so the two runs lie 23 hours apart.
  EXPECT_EQ(a - Local("2024-03-30 10:00"), 23 * 3600);  // the short day
}

// On 27 October 2024 the clock goes back from 03:00 to 02:00 and 02:30 comes twice. A run day is
// converted to a single time, so once that has passed the search goes on to the next day.
TEST_F(ScheduleTest, TwiceOccurringTimeRunsOnce) {
  auto s = MustLoad(0, "StartDateTime=202410260230\nRepeatDays=1\n");
  env.now = Local("2024-10-26 03:00");
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  const int64_t first = s->GetNextRun();
  EXPECT_EQ(ShowLocal(first), "2024-10-27 02:30:00");
  env.now = first + 60;  // the run; the second 02:30 comes an hour later and is not a run
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  EXPECT_EQ(ShowLocal(s->GetNextRun()), "2024-10-28 02:30:00");
}

TEST_F(ScheduleTest, GmtStartIsMovedToLocalTime) {
  auto s = MustLoad(0, "StartDateTime=200203091530\nGMTTime=1\nRepeatDays=1\n");
  // Berlin is an hour ahead of UTC in early March, so 15:30 becomes 16:30.
  EXPECT_EQ(s->nStartHour, 16);
  EXPECT_EQ(s->nStartMinute, 30);
  auto late = MustLoad(0, "StartDateTime=200203092330\nGMTTime=1\nRepeatDays=1\n");
  // 23:30 UTC passes midnight on the way to local time, so the start day has to move as well.
  EXPECT_EQ(late->nStartDay, 10);
  EXPECT_EQ(late->nStartHour, 0);
}

TEST_F(ScheduleTest, RandomDelayIsWholeMinutesBelowTheWindow) {
  auto s = MustLoad(3, "StartDateTime=202405101000\nRandomizationEnabled=1\nRandomizationWndMins=10\n");
  // The first call uses one draw, the second uses 0 and 16384, and the third uses the last two
  // zeros.
  env.rands = {32767, 0, 16384, 0, 0};
  // The highest draw gives window - 1 and not the window itself.
  EXPECT_EQ(s->RandomDelayMinutes(), 9);
  EXPECT_EQ(s->RandomDelayMinutes(), 5);  // a 0 draws once more: 16384 * 9 / 32767 rounds to 5
  EXPECT_EQ(s->RandomDelayMinutes(), 0);  // two zeros in a row stay 0
  env.now = Local("2024-05-10 09:00");
  env.rands = {32767};
  env.nRand = 0;
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  // The delay is added to the start time: 10:00 plus 9 minutes.
  EXPECT_EQ(s->GetNextRun(), Local("2024-05-10 10:09"));
  auto one = MustLoad(3, "StartDateTime=202405101000\nRandomizationEnabled=1\nRandomizationWndMins=1\n");
  env.rands = {32767};
  env.nRand = 0;
  // A window of one minute leaves a span of 0, so even the highest draw gives no delay.
  EXPECT_EQ(one->RandomDelayMinutes(), 0);
  auto negative = MustLoad(3, "StartDateTime=202405101000\nRandomizationEnabled=1\nRandomizationWndMins=-5\n");
  env.rands = {32767};
  env.nRand = 0;
  // A negative window returns 0 before anything is drawn.
  EXPECT_EQ(negative->RandomDelayMinutes(), 0);
}

TEST_F(ScheduleTest, OnceRunsOnceAfterAMissedStart) {
  auto s = MustLoad(3, "StartDateTime=202405101000\nRunIfMissed=1\n");
  env.now = Local("2024-05-10 12:00");
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  // The missed start is returned as it was, two hours in the past, and not moved up to now.
  EXPECT_EQ(s->GetNextRun(), Local("2024-05-10 10:00"));
  // OnTaskRun writes the mark that the next ComputeNextRun reads. That call then leaves the run
  // time unchanged, which is what finishes the schedule.
  ASSERT_EQ(s->OnTaskRun(), KST_OK);
  ASSERT_EQ(s->ComputeNextRun(), KST_OK);
  EXPECT_EQ(s->GetNextRun(), TASK_NO_RUN);
  EXPECT_EQ(qrvmcomn_GetProfileInt(L"Schedule", L"TaskFinished", 0, s->szTaskFile.c_str()), 1);
  // A new object on the same file has none of the first one's state, so the refusal comes from the
  // mark in the file.
  TaskScheduleOnce again(&owner);
  EXPECT_EQ(again.Load(s->szTaskFile), KST_E_SCHED_FAIL);  // a restart does not load it again
}

// The parts share one clock and one owner and run in order, so a change to env.now in an early
// part moves the times expected in later ones.
TEST_F(ScheduleTest, EventKinds) {
  env.now = Local("2024-05-10 09:00");
  // Logon: due a minute after the signal; once a day holds back a second logon that day.
  auto logon = MustLoad(5, "EnableRunTaskOnceADay=1\n");
  ASSERT_EQ(logon->ComputeNextRun(), KST_OK);
  // 0 means nothing is due yet, unlike TASK_NO_RUN, which never falls due.
  EXPECT_EQ(logon->GetNextRun(), 0);
  owner.bLogonSignal = 1;
  ASSERT_EQ(logon->ComputeNextRun(), KST_OK);
  // Without randomization the delay is a fixed 60 seconds. This call also saves the time that the
  // once-a-day check reads below.
  EXPECT_EQ(logon->GetNextRun(), env.now + 60);
  ASSERT_EQ(logon->OnTaskRun(), KST_OK);
  EXPECT_EQ(owner.bLogonSignal, 0);
  owner.bLogonSignal = 1;
  env.now += 3600;
  ASSERT_EQ(logon->ComputeNextRun(), KST_OK);
  EXPECT_EQ(logon->GetNextRun(), 0);
  EXPECT_EQ(owner.bLogonSignal, 0);  // ran today: the signal is spent
  // The saved firing is from 10 May, so its day ended at the midnight just passed and a new signal
  // counts again.
  env.now = Local("2024-05-11 08:00");
  owner.bLogonSignal = 1;
  ASSERT_EQ(logon->ComputeNextRun(), KST_OK);
  EXPECT_EQ(logon->GetNextRun(), env.now + 60);

  // Idle: fires once per idle spell.
  auto idle = MustLoad(6, "IdleMinutes=5\n");
  // 299 seconds are 4 whole minutes, one short of the 5 required.
  owner.nIdleSeconds = 299;
  ASSERT_EQ(idle->ComputeNextRun(), KST_OK);
  EXPECT_EQ(idle->GetNextRun(), 0);
  owner.nIdleSeconds = 300;
  ASSERT_EQ(idle->ComputeNextRun(), KST_OK);
  EXPECT_EQ(idle->GetNextRun(), env.now);
  // The idle spell goes on, so a longer idle time does not fire a second time.
  owner.nIdleSeconds = 900;
  ASSERT_EQ(idle->ComputeNextRun(), KST_OK);
  EXPECT_EQ(idle->GetNextRun(), 0);
  // Below 60 seconds the spell is over and the trigger is armed again, so the next 300 seconds
  // fire.
  owner.nIdleSeconds = 10;
  ASSERT_EQ(idle->ComputeNextRun(), KST_OK);
  owner.nIdleSeconds = 300;
  ASSERT_EQ(idle->ComputeNextRun(), KST_OK);
  EXPECT_EQ(idle->GetNextRun(), env.now);

  // Immediate: once, a second after the load, then finished.
  auto now1 = MustLoad(7, "");
  ASSERT_EQ(now1->ComputeNextRun(), KST_OK);
  EXPECT_EQ(now1->GetNextRun(), env.now + 1);
  // The clock has not moved; it is the mark written by the first call that ends the schedule.
  ASSERT_EQ(now1->ComputeNextRun(), KST_OK);
  EXPECT_EQ(now1->GetNextRun(), TASK_NO_RUN);

  // Start-up: only within five minutes of the system's start, and not without an owner.
  env.Install(200 * 1000);
  // The uptime is read in the constructor, so it has to be installed before the schedule is built.
  // 200 seconds lie inside the five minutes.
  auto boot = MustLoad(4, "");
  ASSERT_EQ(boot->ComputeNextRun(), KST_OK);
  EXPECT_EQ(boot->GetNextRun(), env.now.load());
  // The first call used up the start-up, so this one has no run although the uptime is unchanged.
  ASSERT_EQ(boot->ComputeNextRun(), KST_OK);
  EXPECT_EQ(boot->GetNextRun(), TASK_NO_RUN);
  env.Install(600 * 1000);
  auto late = MustLoad(4, "");
  ASSERT_EQ(late->ComputeNextRun(), KST_OK);
  EXPECT_EQ(late->GetNextRun(), TASK_NO_RUN);
  TaskScheduleAtStartup orphan(nullptr);
  EXPECT_EQ(orphan.ComputeNextRun(), KST_E_SCHED_FAIL);

  // Dial-up: due while the event is set.
  auto dial = MustLoad(8, "");
  // The event handle is a member of the dial-up class, and type 8 creates exactly that class,
  // which makes the static_cast valid.
  auto* d = static_cast<TaskScheduleOnDialUp*>(dial.get());
  ASSERT_TRUE(d->hDialUpEvent);
  ASSERT_EQ(dial->ComputeNextRun(), KST_OK);
  EXPECT_EQ(dial->GetNextRun(), 0);
  ASSERT_EQ(sync_SetEvent(d->hDialUpEvent.get()), KST_OK);
  ASSERT_EQ(dial->ComputeNextRun(), KST_OK);
  EXPECT_EQ(dial->GetNextRun(), env.now.load());
  // The wait leaves a manual-reset event set, so the test clears it itself.
  ASSERT_EQ(sync_ResetEvent(d->hDialUpEvent.get()), KST_OK);
}

}  // namespace
