// Retry delays, retry checks, bringing contacts forward and the next regular contact.
#include "service/comm/asspipe_schedule.h"

#include <cmath>
#include <ctime>
#include <cwchar>
#include <cwctype>

#include "libs/comn/log.h"
#include "platform/clock.h"
#include "service/comm/asspipe_context.h"

int64_t asspipe_NextRetryTime() { return comm_State().tNextRetry.load(); }

// The first delay is wholly random, later ones have a fixed part that grows with the retry count.
// With an interval of 3600 and n = 0, k is 4 and p about 38, so the delay lies between 0 and about
// 938 seconds; with n = 1, k is 12 and the delay runs from 600 to about 646.
int64_t asspipe_NextRetryDelay() {
  const CommContext& c = comm_Ctx();
  const int64_t n = c.pnRetryCount->load();
  const int64_t interval = c.pnCommInterval->load();
  const double u = static_cast<double>(comm_Rand()) / COMM_RAND_MAX;
  const double p = std::pow(1.2, static_cast<double>(n + 20));
  double d;
  if (n == 0) {
    const int64_t k = 2 * (interval / 3600) + 2;
    d = u * (static_cast<double>(interval) / static_cast<double>(k) + p);
  } else {
    const int64_t k = 6 * (interval / 3600 + 1);
    d = static_cast<double>(n + 1) * static_cast<double>(interval) / static_cast<double>(k) + u * p;
  }
  // The cap also catches a high retry count, where p overflows to infinity and u * p becomes
  // infinite or, for u = 0, not a number; converting either to an integer would be undefined.
  int64_t delay = ASSPIPE_MAX_RETRY_DELAY;
  if (std::isfinite(d) && d < static_cast<double>(ASSPIPE_MAX_RETRY_DELAY))
    delay = d > 0 ? static_cast<int64_t>(d) : 0;
  qrvmcomn_TracePrintfW(L"kstsvc", L"Next retry interval in %d seconds.", static_cast<int>(delay));
  // Added to the previous due time, not to the present, so a caller starting a new series has to
  // set tNextRetry to now first, as asspipe_ResetRetries does.
  comm_State().tNextRetry += delay;
  return delay;
}

// Not a mere query: a 1 also moves the due time on, so the caller must make the retry when it gets
// one.
int32_t asspipe_IsRetryDue() {
  if (comm_Now() < comm_State().tNextRetry.load()) return 0;
  asspipe_NextRetryDelay();
  return 1;
}

void asspipe_ResetRetries() {
  const CommContext& c = comm_Ctx();
  c.pbRetryArmed->store(0);
  // The count is cleared before the delay is drawn, so that the n == 0 formula applies.
  c.pnRetryCount->store(0);
  comm_State().tNextRetry = comm_Now();
  asspipe_NextRetryDelay();
}

// Reads at most eight hex digits after an optional brace, which just fill 32 bits, and stops at
// the first other character: "{0000000A-..." gives 10. Without any digit the default group is
// used.
uint32_t asspipe_GuidFirstGroup(const std::wstring& guid) {
  size_t i = (!guid.empty() && guid[0] == L'{') ? 1 : 0;
  uint32_t v = 0;
  int digits = 0;
  for (; i < guid.size() && digits < 8 && std::iswxdigit(guid[i]); ++i, ++digits) {
    wchar_t ch = guid[i];
    uint32_t d = (ch >= L'0' && ch <= L'9') ? ch - L'0' : (std::towlower(ch) - L'a' + 10);
    v = v * 16 + d;
  }
  return digits ? v : ASSPIPE_DEFAULT_GUID_GROUP;
}

// Mixing in the GUID gives agents that seed in the same second different random sequences. With
// now = 1000 and a first group of 10 the seed is 500 + 5 = 505.
void asspipe_SeedFromAgentGuid() {
  const CommContext& c = comm_Ctx();
  const uint64_t now = static_cast<uint64_t>(comm_Now());
  const uint32_t g = asspipe_GuidFirstGroup(c.pfnAgentGuid());
  kst_Srand(static_cast<uint32_t>(now / 2 + g / 2));
}

// Scales the random number to 0..range and cuts the fraction; the upper end is reached only when
// comm_Rand gives COMM_RAND_MAX.
int64_t asspipe_RandomPart(int64_t range) {
  return static_cast<int64_t>(static_cast<double>(comm_Rand()) * static_cast<double>(range) *
                              (1.0 / COMM_RAND_MAX));
}

// Remembers the contact that is replaced, so that asspipe_SetNextRegularContact can return to the
// old rhythm. If that contact was due no later than tNew, the one after it is kept: due at 1000,
// tNew 1300 and interval 3600 give 4600.
void asspipe_BringCommForward(int64_t tNew) {
  const CommContext& c = comm_Ctx();
  int64_t replaced = c.ptNextComm->load();
  c.ptNextComm->store(tNew);
  if (replaced <= tNew) replaced += c.pnCommInterval->load();
  comm_State().tCommReplaced = replaced;
  // Set after tCommReplaced, because asspipe_SetNextRegularContact reads that time as soon as it
  // sees the flag.
  c.pbCommBroughtForward->store(1);
  c.hooks.pfnScheduleChanged();
}

bool asspipe_BringForwardAfterTask() {
  const int64_t now = comm_Now();
  // A contact that is overdue or due within the delay is soon enough and stays as it is.
  if (comm_Ctx().ptNextComm->load() - now <= ASSPIPE_TASK_CONTACT_DELAY) return false;
  asspipe_BringCommForward(now + ASSPIPE_TASK_CONTACT_DELAY);
  return true;
}

int64_t asspipe_BringForwardForPing(int32_t nRandInterval) {
  asspipe_SeedFromAgentGuid();
  const int64_t d = asspipe_RandomPart(nRandInterval);
  asspipe_BringCommForward(comm_Now() + d);
  return d;
}

// After a contact brought forward, the replaced time is kept if at least half an interval away,
// else it moves one interval on. With now = 1000 and interval 3600, 4000 stays, while 2000 becomes
// 5600. A pending interval change is not consumed in that branch and takes effect at the next
// call.
void asspipe_SetNextRegularContact() {
  const CommContext& c = comm_Ctx();
  const int64_t now = comm_Now();
  const int64_t interval = c.pnCommInterval->load();
  if (c.pbCommBroughtForward->exchange(0)) {
    const int64_t replaced = comm_State().tCommReplaced.load();
    c.ptNextComm->store(replaced - now >= interval / 2 ? replaced : replaced + interval);
  } else if (c.pbIntervalChanged->exchange(0)) {
    asspipe_SeedFromAgentGuid();
    c.ptNextComm->store(now + asspipe_RandomPart(interval));
  } else {
    c.ptNextComm->store(now + interval);
  }
}

std::wstring asspipe_FormatTimeText(int64_t t) {
  std::tm tm{};
  // A time that cannot be converted still gives the line end, which callers get in either case.
  if (!pclock_ToLocal(t, &tm)) return L"\n";
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%02d:%02d:%02d %04d\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return buf;
}
