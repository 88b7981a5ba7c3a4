// The reboot offer over the tray channel and the start of the cleanup program.
#include "service/deploy/deploy_reboot.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "libs/gshr/gshr_reboot.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "service/deploy/deploy_agent_removal.h"
#include "service/deploy/deploy_context.h"

namespace {

// The map and the waiting call share ownership, so erasing the map entry does not close the event
// while the waiter still holds the offer.
struct Offer {
  SyncHandle hAnswered;
  int nAnswer = -1;  // guarded by Offers::mu; -1 while unanswered
};

struct Offers {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Offer>> open;
  // Ids are handed out in rising order instead of being reused when an offer closes, so a late
  // answer to a closed offer finds no entry.
  std::atomic<uint32_t> nNextId{1};
};

Offers& AllOffers() {
  static Offers o;
  return o;
}

// Waits for the answer; 1 when the count-down ran out, 0 when the service stops.
int AwaitAnswer(Offer& offer, int32_t nSeconds) {
  SyncObject* stop = deploy_Ctx().pfnStopEvent();
  std::array<SyncObject*, 2> objs{offer.hAnswered.get(), stop};
  // Without a stop event the span covers only the first slot, which keeps the null pointer out of
  // the wait.
  const std::span<SyncObject* const> waitOn(objs.data(), stop ? 2 : 1);
  // A setting of 3 waits (3 + 2) * 1000 = 5000 ms, and 0 still waits 2000 ms. A negative one sets
  // no limit, so only an answer or the stop ends the wait.
  const uint32_t timeout = nSeconds < 0 ? SYNC_INFINITE
                                        : uint32_t(nSeconds + DEPLOY_REBOOT_GRACE_SECONDS) * 1000u;
  const uint32_t r = sync_WaitAny(waitOn, timeout);
  // deploy_OnRebootAnswer writes nAnswer under this mutex. An answer stored after the time-out but
  // before this lock still wins over r.
  std::lock_guard<std::mutex> g(AllOffers().mu);
  if (offer.nAnswer >= 0) return offer.nAnswer;  // an answer that came with the stop counts
  if (r == SYNC_WAIT_TIMEOUT) return 1;
  return 0;
}

}  // namespace

void deploy_OfferReboot(const std::wstring& softwareId) {
  const DeployContext& c = deploy_Ctx();
  const std::wstring ini = c.pfnAgentIniPath();
  if (qrvmcomn_GetProfileInt(L"Agent", L"ShowRebootUI", 0, ini.c_str()) == 0) return;
  const int32_t nSeconds = qrvmcomn_GetProfileInt(L"Agent", L"RebootTimeOut", 0, ini.c_str());

  Offers& all = AllOffers();
  auto offer = std::make_shared<Offer>();
  if (kst_failed(sync_CreateEvent(true, false, &offer->hAnswered))) return;
  const uint32_t id = all.nNextId++;
  {
    // The offer must be in the map before it is sent, or a quick answer would find no entry and be
    // dropped.
    std::lock_guard<std::mutex> g(all.mu);
    all.open[id] = offer;
  }
  int answer = 0;
  // The mutex is free again here because a tray may answer from inside the send, and
  // deploy_OnRebootAnswer locks the same non-recursive mutex.
  if (c.pfnSendTray(GSHR_UI_REBOOT_OFFER, gshr_FormatRebootOffer(id, nSeconds))) {
    answer = AwaitAnswer(*offer, nSeconds);
    // The other trays close their copy of the offer.
    c.pfnSendTray(GSHR_UI_REBOOT_WITHDRAWN, std::to_wstring(id));
  } else {
    log_errorW(L"deploy_OfferReboot", L"%ls asks for a restart, but no tray program is there to offer it",
               softwareId.c_str());
  }
  {
    std::lock_guard<std::mutex> g(all.mu);
    all.open.erase(id);
  }
  if (answer == 1) kst_ignore(deploy_StartCleanup(), "a cleanup program that is missing restarts nothing");
}

bool deploy_OnRebootAnswer(const char* data, uint32_t size) {
  uint32_t id = 0;
  int answer = 0;
  if (!data || !gshr_ParseRebootAnswer(std::string_view(data, size), &id, &answer)) return false;
  Offers& all = AllOffers();
  std::lock_guard<std::mutex> g(all.mu);
  auto it = all.open.find(id);
  // The first answer wins: a second one for the same id finds nAnswer already set and is turned
  // down.
  if (it == all.open.end() || it->second->nAnswer >= 0) return false;
  // Stored before the event is set, so the woken waiter finds the answer in place.
  it->second->nAnswer = answer;
  kst_ignore(sync_SetEvent(it->second->hAnswered.get()), "an in-process event cannot fail to be set");
  return true;
}

bool deploy_MayAnswerReboot(uint32_t senderUid, uint32_t ownUid, std::optional<uint32_t> consoleUid) {
  // Without a console user only root and the service's own account pass; an absent value matches
  // no sender.
  return senderUid == 0 || senderUid == ownUid || (consoleUid && *consoleUid == senderUid);
}

KstStatus deploy_StartCleanup() {
  const DeployContext& c = deploy_Ctx();
  std::wstring cmdline;
  if (kst_failed(pproc_BuildCommandLine({c.pfnAgentDir() + L"/kstcleanup", L"/r"}, &cmdline)))
    return KST_E_FAIL;
  PProcess p;
  // The restart stops the service; the cleanup program goes on.
  if (kst_failed(deploy_StartDetached(cmdline, &p))) {
    log_errorW(L"deploy_OfferReboot", L"the cleanup program did not start: %ls", cmdline.c_str());
    return KST_E_FAIL;
  }
  kst_ignore(pproc_WaitForInputIdle(p, 10000), "it runs either way");
  pproc_Close(p);
  return KST_OK;
}
