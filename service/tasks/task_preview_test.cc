// The offline preview behind kstctl next-run: an answer for every kind, the reason of a
// refusal, and the original file left as it was.
#include "service/tasks/task_preview.h"

#include <gtest/gtest.h>

#include "service/tasks/tasks_test_util.h"

namespace {

using tasks_test::Local;
using tasks_test::ShowLocal;

// Puts each schedule text through task_PreviewRuns at 09:00 on 10 May 2024, asks for two runs and
// folds the answer into one list of strings. A refusal contributes its reason, an event kind the
// start of its text and a calendar kind its times, so one comparison covers all three. The status
// is checked apart from the list, against bLoads.
TEST(TaskPreview, AnswersForEveryKindAndSaysWhyItRefuses) {
  tasks_test::TasksEnv env;
  struct Case {
    const char* schedule;
    // The day 31 row skips June, which has 30 days, and the once row has a single run although two
    // are asked for.
    std::vector<std::string> runs;  // or the start of the event text, or the reason
    bool bLoads;
  } cases[] = {
      {"Type=0\nStartDateTime=202405101000\nRepeatDays=2\n", {"2024-05-10 10:00", "2024-05-12 10:00"}, true},
      {"Type=1\nStartDateTime=202405131000\nRepeatWeeks=1\nMaskDaysOfWeek=2\n", {"2024-05-13 10:00", "2024-05-20 10:00"}, true},
      {"Type=2\nStartDateTime=202405011000\nMonthOption=0\nDayNumOfMonth=31\nMaskMonthsOfYear=4095\n",
       {"2024-05-31 10:00", "2024-07-31 10:00"}, true},
      {"Type=3\nStartDateTime=202405101000\n", {"2024-05-10 10:00"}, true},
      {"Type=4\n", {"runs within five minutes of each system start"}, true},
      {"Type=5\nEnableRunTaskOnceADay=1\n", {"runs a minute after each user logon, at most once a day"}, true},
      {"Type=6\nIdleMinutes=10\n", {"runs after 10 minutes without keyboard or mouse input"}, true},
      {"Type=7\n", {"runs once, right after the agent loads it"}, true},
      {"Type=8\n", {"runs when a dial-up connection comes up"}, true},
      {"Type=9\n", {"[Schedule] Type 9 is not a schedule kind (0 to 8)"}, false},
      {"Type=1\nStartDateTime=202405131000\nRepeatWeeks=1\nMaskDaysOfWeek=128\n", {"MaskDaysOfWeek selects no weekday"}, false},
      {"Type=0\nStartDateTime=202405101000\nRepeatDays=0\n", {"a key the kind needs is missing or 0, or TaskFinished is set"}, false},
  };
  for (const Case& c : cases) {
    const std::wstring file = env.Write("in.tsk", tasks_test::TaskText("T1", c.schedule));
    TaskPreview p;
    const KstStatus st = task_PreviewRuns(file, Local("2024-05-10 09:00"), 2, &p);
    EXPECT_EQ(st == KST_OK, c.bLoads) << c.schedule;
    std::vector<std::string> got;
    // The reason comes before the event text. The event text is cut to the length of the expected
    // string, so a row needs to give just its beginning.
    if (!p.szWhy.empty()) got.push_back(text_WideToUtf8(p.szWhy));
    else if (!p.szEvent.empty()) got.push_back(text_WideToUtf8(p.szEvent).substr(0, c.runs[0].size()));
    for (int64_t t : p.runs) got.push_back(ShowLocal(t).substr(0, 16));
    EXPECT_EQ(got, c.runs) << c.schedule;
    if (std::string(c.schedule).rfind("Type=3", 0) == 0) {
      EXPECT_TRUE(p.bFinished);
      // The mark is read from the file the test wrote, not from the copy the preview worked on.
      EXPECT_EQ(qrvmcomn_GetProfileInt(L"Schedule", L"TaskFinished", 0, file.c_str()), 0);  // the original is untouched
    }
  }
  // The preview hands the clock and generator back to the system's and not to env's, so env's own
  // are installed again.
  env.Install();
}

}  // namespace
