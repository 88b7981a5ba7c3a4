// Exchange start, exchange end and the retry pass.
#include "service/comm/asspipe_exchange.h"

#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_keys.h"
#include "service/comm/asspipe_schedule.h"
#include "service/comm/asspipe_sendqueue.h"

namespace {

// CommState::nRefusedInRow: when every queued package was refused in turn, sending the queue
// round again at once would only repeat the refusals without pause, so the retries take over.
//
// CommState::nExchangeWanted: a forced start that found an exchange under way. The pipe takes
// one exchange at a time and would answer a second call with its own closed-connection report,
// which would clear the busy flag of the running exchange; the wish waits for that exchange's
// end instead. Bit 0: an exchange is wanted; bit 1: it reschedules the regular contact.
constexpr int32_t kWanted = 1, kWantedReschedule = 2;
// A start that fails still ends through the closed-connection callback, which arms the retries.
constexpr const char* kWhyStart = "its end arrives as a closed connection";

size_t QueueLength() {
  qvSLL2 q = comm_SendQueue();
  size_t n = 0;
  CommListLock lock(q);
  for (void* p = qvSLL2_XGetHead(q, 0, 0); p; p = qvLL2_XGetNext(p)) ++n;
  return n;
}

void* Pipe() { return *comm_Ctx().phSpipe; }

void RaiseIdentityEventOnce() {
  const std::wstring history = comm_AgentPath(L"history.log");
  const int32_t mask = qrvmcomn_GetProfileInt(L"SPIPE2000", L"EventMask", 0, history.c_str());
  if (mask & ASSPIPE_EVENT_2208_BIT) return;
  // The bit says the event was written: an event that could not be written is tried again.
  if (kst_failed(comm_Ctx().hooks.pfnWriteIdentityEvent())) return;
  qrvmcomn_WriteProfileInt(L"SPIPE2000", L"EventMask", mask | ASSPIPE_EVENT_2208_BIT,
                           history.c_str());
}

}  // namespace

KstStatus asspipe_Communicate(void* pipe, int32_t flags, int32_t force, int32_t reschedule) {
  const CommContext& c = comm_Ctx();
  if ((flags & 1) == 0) return KST_E_FAIL;
  if (!pipe) return KST_E_FAIL;  // the pipe would report nothing: the busy flag is not taken
  int32_t expected = 0;
  if (!c.pbBusy->compare_exchange_strong(expected, 1)) {
    if (!force) return KST_E_FAIL;
    comm_State().nExchangeWanted.fetch_or(kWanted | (reschedule ? kWantedReschedule : 0));
    // The running exchange may have ended before it could see the wish: then start it here.
    expected = 0;
    if (!c.pbBusy->compare_exchange_strong(expected, 1)) return KST_OK;
    const int32_t wanted = comm_State().nExchangeWanted.exchange(0);
    if (wanted & kWantedReschedule) reschedule = 1;
  }
  if (reschedule) c.ptNextComm->store(comm_Now() + c.pnCommInterval->load());
  asspipe_ResetRetries();
  comm_Info(0x0D);
  const KstStatus st = c.pfnSendAndReceive(pipe, static_cast<uint32_t>(flags));
  return (st == KST_OK || st == KST_SP_PENDING) ? KST_OK : KST_E_FAIL;
}

namespace {

void HandleClosed(int32_t code) {
  const CommContext& c = comm_Ctx();
  CommState& s = comm_State();
  bool bMoreStarted = false, bFromTrigger = false, bHadPackage = false, bAlone = false;
  size_t queued = 0;
  const bool bCarriedKey = asspipe_CarriedType() == L"AgentPubKey";
  bool bRegisterAgain = false;
  // The queue's part first, while the busy flag still keeps other starts out: a start in
  // between would send the carried package a second time, or its end would be taken for this
  // one's. Only then is the flag cleared, so that the steps below may start the next exchange.
  if (code == KST_SP_SUCCESS) {
    bFromTrigger = asspipe_RemoveSentHead(&bHadPackage) != 0;
    if (bHadPackage && bCarriedKey && kst_failed(asspipe_SetRegistrationPending(false)))
      log_errorW(L"kstsvc", L"unable to note that the server took the agent's key");
  } else if (code == KST_SP_E_IDENTITY) {
    // The server refused the agent's proof: it may not know the agent (a registration that
    // never got through, a server restored from an older copy). What was sent stays queued,
    // nothing reached the server; the key goes again ahead of it. A refused key itself is
    // replaced by a fresh copy and waits for the retries, so a server that refuses it is not
    // asked again at once. The server never lets one key replace another.
    if (bCarriedKey)
      asspipe_RemoveSentHead();
    else
      asspipe_ForgetSentPackage();
    bRegisterAgain = kst_succeeded(asspipe_QueueAgentPubKey()) && !bCarriedKey;
  } else if (code == KST_SP_E_REFUSED) {
    queued = QueueLength();
    bAlone = asspipe_MoveHeadToTail() || queued == 0;
  } else {
    asspipe_ForgetSentPackage();
  }
  c.pbBusy->store(0);

  if (code == KST_SP_SUCCESS) {
    s.nRefusedInRow = 0;
    c.pbRetryArmed->store(0);
    // Only an exchange that carried a package goes on at once: a head that could not be put
    // into the exchange would otherwise start exchange after exchange without a pause.
    if (bHadPackage && !qvSLL2_IsEmpty(comm_SendQueue())) {
      c.pfnSleep(1000);
      bMoreStarted = true;
      comm_Info(0x18);
      kst_ignore(asspipe_Communicate(Pipe(), 1, 0, bFromTrigger ? 0 : 1), kWhyStart);
    } else {
      comm_Info(0x1C);
    }
  } else if (code == KST_SP_E_IDENTITY) {
    s.nRefusedInRow = 0;
    RaiseIdentityEventOnce();
    kst_ignore(c.hooks.pfnQueueEventFiles(0), "event files not queued now stay for the next contact");
    if (bRegisterAgain) {
      bMoreStarted = true;
      comm_Info(0x18);
      kst_ignore(asspipe_Communicate(Pipe(), 1, 0, 1), kWhyStart);
    } else {
      c.pbRetryArmed->store(1);
      comm_Info(0x1C);
    }
  } else if (code == KST_SP_E_REFUSED) {
    comm_Info(0x1A);
    const int32_t refused = ++s.nRefusedInRow;
    if (bAlone || static_cast<size_t>(refused) >= queued) {
      s.nRefusedInRow = 0;  // the round is over; the retries send the queue again
      c.pbRetryArmed->store(1);
    } else {
      bMoreStarted = true;
      comm_Info(0x18);
      kst_ignore(asspipe_Communicate(Pipe(), 1, 0, 1), kWhyStart);
    }
    if (!bMoreStarted) comm_Info(0x1C);
  } else if (code == KST_SP_E_CONNECT) {
    comm_Info(0x19);
    c.pbRetryArmed->store(1);
    comm_Info(0x1C);
  } else if (code == KST_E_FAIL) {
    c.pbRetryArmed->store(1);
    comm_Info(0x1B);
    comm_Info(0x1C);
  } else {
    comm_Info(0x1C);
  }

  if (c.pbRetryArmed->load()) {
    comm_Info(0x1D, asspipe_FormatTimeText(asspipe_NextRetryTime()));
    return;
  }
  if (bMoreStarted) return;
  if (!bFromTrigger) asspipe_SetNextRegularContact();
  comm_Info(0x1E, asspipe_FormatTimeText(c.ptNextComm->load()));
}

}  // namespace

void asspipe_OnConnectionClosed(int32_t code) {
  HandleClosed(code);
  comm_Ctx().hooks.pfnExchangeEnded(code);
  // A forced start that came while this exchange ran goes now. Should the handling above have
  // started one already, the forced start keeps the wish for that exchange's end.
  const int32_t wanted = comm_State().nExchangeWanted.exchange(0);
  if (wanted & kWanted)
    kst_ignore(asspipe_Communicate(Pipe(), 1, 1, (wanted & kWantedReschedule) ? 1 : 0), kWhyStart);
}

void asspipe_CheckRetry(void* pipe) {
  const CommContext& c = comm_Ctx();
  if (!c.pbRetryArmed->load() || !asspipe_IsRetryDue()) return;
  ++*c.pnRetryCount;
  int32_t expected = 0;
  if (!pipe || !c.pbBusy->compare_exchange_strong(expected, 1)) return;
  comm_Info(0x44);
  kst_ignore(c.pfnSendAndReceive(pipe, 1), kWhyStart);
}
