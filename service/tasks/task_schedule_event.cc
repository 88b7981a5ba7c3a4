// Next run times of the event kinds: start-up, logon, idle, immediate and dial-up. They hold
// tNextRun at 0 while nothing is due, so the scheduler polls them on every tick.
#include "platform/clock.h"
#include "service/tasks/task_ini.h"
#include "service/tasks/task_schedule.h"
#include "service/tasks/task_scheduler.h"
#include "service/tasks/taskreg.h"
#include "service/tasks/tasks_context.h"

// Each ComputeNextRun polls its trigger and turns it into a due time: uptime seen at construction,
// the owner's logon flag or idle seconds, the TaskFinished mark, or the dial-up event. Start-up,
// logon and dial-up save that moment as LTTR, which RanToday reads back to hold off a second
// firing the same day.
KstStatus TaskScheduleAtStartup::ComputeNextRun() {
  if (!pOwner) return KST_E_SCHED_FAIL;
  const int64_t now = pclock_Now();
  if (bJustBooted && !RanToday(bOnceADay)) {
    tNextRun = now;
    kst_ignore(taskreg_SaveTime(now, szTaskFile, L"LTTR", false), "once a day is then not kept");
    // Start-up fires once per object; later calls give TASK_NO_RUN.
    bJustBooted = 0;
    tNextRun += RandomDelayMinutes() * 60;
    return KST_OK;
  }
  bJustBooted = 0;
  tNextRun = TASK_NO_RUN;
  return KST_OK;
}

KstStatus TaskScheduleAtLogon::ComputeNextRun() {
  if (!pOwner) return KST_E_SCHED_FAIL;
  const int64_t now = pclock_Now();
  if (pOwner->bLogonSignal) {
    if (!RanToday(bOnceADay)) {
      // The signal stays set until OnTaskRun clears it.
      tNextRun = bRandomize ? now + RandomDelayMinutes() * 60 : now + 60;
      kst_ignore(taskreg_SaveTime(tNextRun, szTaskFile, L"LTTR", false), "once a day is then not kept");
      return KST_OK;
    }
    // A signal on a day that already had its run is dropped, so it does not fire after midnight.
    pOwner->bLogonSignal = 0;
  }
  tNextRun = 0;
  return KST_OK;
}

KstStatus TaskScheduleAtLogon::OnTaskRun() {
  if (pOwner) pOwner->bLogonSignal = 0;
  return KST_OK;
}

KstStatus TaskScheduleWhenIdle::ComputeNextRun() {
  const int32_t idle = pOwner ? pOwner->nIdleSeconds.load() : 0;
  // Input within the last minute ends the idle spell and arms the trigger again.
  if (idle < 60) bIdleFired = 0;
  // Whole minutes count: 299 seconds are 4 minutes, 300 are 5.
  if (!bIdleFired && idle / 60 >= nIdleMinutes) {
    tNextRun = pclock_Now();
    bIdleFired = 1;
    return KST_OK;
  }
  tNextRun = 0;
  return KST_OK;
}

KstStatus TaskScheduleImmediate::ComputeNextRun() {
  if (bFinished) return KST_OK;
  // The mark is set as the time is handed out, so the next call finishes the schedule.
  if (taskini_Int(szOwnTaskFile, L"Schedule", L"TaskFinished", 0) == 0) {
    tNextRun = pclock_Now() + 1 + RandomDelayMinutes() * 60;
    kst_ignore(taskini_WriteInt(szOwnTaskFile, L"Schedule", L"TaskFinished", 1),
               "without the mark the task runs again after a restart");
  } else {
    bFinished = 1;
  }
  return KST_OK;
}

KstStatus TaskScheduleOnDialUp::ComputeNextRun() {
  tNextRun = 0;
  if (!pOwner) return KST_E_SCHED_FAIL;
  if (RanToday(bOnceADay)) return KST_OK;
  if (hDialUpEvent && sync_Wait(hDialUpEvent.get(), 0) == SYNC_WAIT_OBJECT_0) {
    const int64_t now = pclock_Now();
    tNextRun = now;
    kst_ignore(taskreg_SaveTime(now, szTaskFile, L"LTTR", false), "once a day is then not kept");
    tNextRun += RandomDelayMinutes() * 60;
  }
  return KST_OK;
}
