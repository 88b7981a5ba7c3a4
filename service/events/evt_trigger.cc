// The event trigger: one look per second of the event trigger thread.
#include <cwchar>
#include <string>

#include "libs/comn/log.h"
#include "platform/clock.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_exchange.h"
#include "service/events/evt_context.h"
#include "service/events/evt_upload.h"

namespace {
// Decides, call by call, whether a waiting trigger count starts a collection of event files and
// then an exchange. A pass must find the trigger enabled, the delay over and a count in the
// semaphore, checked in that order. The next accept time and the trace flag live in the shared
// event state and so carry over between calls.
constexpr const wchar_t* kTrace = L"Agent";
}  // namespace

std::wstring evt_FormatTriggerTime(int64_t t) {
  static const wchar_t* const kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  std::tm tm{};
  // The range checks guard the two table lookups below; a failed conversion gives an empty string.
  if (!pclock_ToLocal(t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
    return L"";
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%ls %ls %02d %02d:%02d:%02d %04d", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

KstStatus evt_CheckTrigger() {
  const EvtContext& c = evt_Ctx();
  EvtState& s = evt_State();
  const int64_t now = c.pfnNow();
  if (c.pbTriggerEnabled->load() == 0) return KST_OK;
  if (now < s.tNextTriggerAccept.load()) {
    // The exchange returns the old flag, so only the first refused pass of a delay is traced; the
    // next accepted count rearms it.
    if (!s.bDelayTraced.exchange(true)) {
      const std::wstring when = evt_FormatTriggerTime(s.tNextTriggerAccept.load());
      qrvmcomn_TracePrintfW(kTrace, L"Next trigger accept time = %ls\n", when.c_str());
    }
    return KST_E_FAIL;
  }
  SyncObject* sem = c.pfnTriggerSemaphore();
  if (!sem || sync_Wait(sem, 0) != SYNC_WAIT_OBJECT_0) return KST_OK;
  s.bDelayTraced = false;
  // The count is given back at once: counts are consumed only by the collection.
  uint32_t left = 0;
  kst_ignore(sync_ReleaseSemaphore(sem, 1, &left), "the count taken is given back; it cannot overflow");
  qrvmcomn_TracePrintfW(kTrace, L"Received event trigger, checking if events to send (CurrCount = %ld)\n",
                        static_cast<long>(left) + 1);
  const KstStatus st = evt_QueueEventFiles(1);
  if (kst_succeeded(st))
    kst_ignore(asspipe_Communicate(*comm_Ctx().phSpipe, 1, 1, 0), "its end arrives as a closed connection");
  // Set even when the collection failed, and from the time read on entry. With now = 1000 and 5
  // minutes, passes are refused through 1299 and accepted from 1300.
  s.tNextTriggerAccept = now + int64_t(c.pnTriggerDelayMins->load()) * 60;
  return st;
}
