// agent_ProcessUIMessages: the messages other programs send the service over qvgshr32.
#include "service/core/agent_uimsg.h"

#include <cstring>
#include <optional>
#include <string>

#include "libs/gshr/qvgshr32.h"
#include "libs/uaconv/uaconv.h"
#include "platform/endpoint_channel.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "service/comm/asspipe_exchange.h"
#include "service/core/agent_comm.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_tasks.h"
#include "service/core/agentlog.h"
#include "service/events/evt_upload.h"
#include "service/deploy/deploy_reboot.h"
#include "service/policy/policy_enforce.h"
#include "service/policy/policy_store.h"
#include "service/plugins/plugin_list.h"
#include "service/props/props_agent.h"

namespace {

// The Software ID of a message's data: 8-bit text up to its first NUL, at most 259 characters.
std::wstring SoftwareIdOf(const char* data, uint32_t size) {
  // The scan stops at size, so data without a NUL is not read past its end.
  size_t n = strnlen(data, size);
  // The cut comes after the conversion, so the limit counts wide characters and not bytes of the
  // message.
  return StandardAtoU(std::string_view(data, n)).substr(0, 259);
}

// The named event is the answer to the requester: it is set only when the load or unload
// succeeded, and a failure leaves it unset. If the event cannot be opened, the request is not
// carried out at all.
void PluginRequest(bool bLoad, const char* data, uint32_t size) {
  SyncHandle ev;
  const char* name = bLoad ? "QRVAgentLoadPluginEvent" : "QRVAgentUnloadPluginEvent";
  if (sync_CreateNamedEvent(name, false, false, &ev) != KST_OK) return;
  // The size is tested first, so data[0] is read only when the message has data.
  if (size == 0 || data[0] == '\0') return;
  std::wstring id = SoftwareIdOf(data, size);
  if (bLoad) {
    agentlog_Info(agentlog_GetText(9).c_str(), id.c_str());
    if (plugin_LoadRequest(id)) {
      agentlog_Info(agentlog_GetText(0x0A).c_str(), id.c_str());
      if (kst_failed(sync_SetEvent(ev.get()))) agentlog_Error(L"cannot answer the plugin request of %ls", id.c_str());
      // Tasks may have been waiting for this plugin; an unload can satisfy none, so that branch
      // has no recheck.
      sched_RecheckPending();
    }
  } else {
    agentlog_Info(agentlog_GetText(7).c_str(), id.c_str());
    if (plugin_UnloadRequest(id)) {
      agentlog_Info(agentlog_GetText(8).c_str(), id.c_str());
      if (kst_failed(sync_SetEvent(ev.get()))) agentlog_Error(L"cannot answer the plugin request of %ls", id.c_str());
    }
  }
}

void ReloadCommSettings() {
  uint32_t size = 0;
  uint8_t* text = file_ReadAll(g_szAgentIniPath, &size);
  if (!text) return;
  size_t len = strlen(reinterpret_cast<char*>(text));
  // The length runs to the first NUL and includes it: 100 bytes of text are passed as 101. The
  // buffer must therefore end in a NUL.
  kst_ignore(asspipe_SetOption(g_hSpipe, 2, text, uint32_t(len + 1)), "the pipe keeps the settings it had");
  file_Free(text);
}

// A tray request has no answer: a step that fails is left to the next regular round.
constexpr const char* kWhyTray = "the tray does not wait for a result";

// A reboot answer counts only from the desktop user's tray (or root, or our own account): any
// other account on the machine could otherwise restart it.
void RebootAnswer(const char* data, uint32_t size, uint32_t senderUid) {
  uint32_t console = 0;
  // Stays empty when the console user cannot be found out. Passing the plain number would hand on
  // its initial 0, which is root's uid, as if root sat at the desktop.
  std::optional<uint32_t> consoleUid;
  if (machine_GetConsoleUid(&console) == KST_OK) consoleUid = console;
  if (!deploy_MayAnswerReboot(senderUid, pchan_CurrentUid(), consoleUid)) {
    agentlog_Error(L"ignored the reboot answer of account %u: only the desktop user may answer the offer",
                   unsigned(senderUid));
    return;
  }
  deploy_OnRebootAnswer(data, size);
}

// Runs on the main loop's thread, so a slow action here holds up the scheduler ticks and the
// regular contact.
void Act(uint32_t number, const char* data, uint32_t size, uint32_t senderUid, void (*pfnRequestStop)()) {
  switch (number) {
    case 5:
      ReloadCommSettings();
      break;
    case 6:
      // The report is queued only after a successful collection, while the event files are queued
      // either way. Both come before the exchange is started, so that it can carry them.
      if (kst_succeeded(props_Collect())) kst_ignore(props_QueueReport(1), kWhyTray);
      kst_ignore(evt_QueueEventFiles(0), kWhyTray);
      // While an exchange is running no second one is started; what was queued above stays for a
      // later one.
      if (!g_bBusy) kst_ignore(asspipe_Communicate(g_hSpipe, 1, 0, 1), "its end arrives as a closed connection");
      break;
    case 7:
      kst_ignore(props_QueueVersion(), kWhyTray);
      if (!g_bBusy) kst_ignore(asspipe_Communicate(g_hSpipe, 1, 0, 1), "its end arrives as a closed connection");
      break;
    case 8:
      kst_ignore(policy_Enforce(0), kWhyTray);
      break;
    case 9:
      // Only requests the stop: messages still waiting are handled before the main loop gets to
      // its wait and sees the stop event.
      pfnRequestStop();
      break;
    case 10:
      sched_SignalLogon(1);
      break;
    case 11:
      PluginRequest(true, data, size);
      break;
    case 12:
      PluginRequest(false, data, size);
      break;
    case 13:
      // The one message whose sender's account is checked in this file, so the uid is passed
      // along.
      RebootAnswer(data, size, senderUid);
      break;
    default:
      agentlog_Info(agentlog_GetText(0x0B).c_str());
      break;
  }
}

}  // namespace

void agent_LogRefusedUIMessage(const GshrRefusal& r) {
  // An error line: it names who tried, for whoever looks after the machine.
  agentlog_Error(L"refused user-interface message %u from account %u (process %d): only root or "
                 L"the agent's own account may send it (%llu more refused since the last report)",
                 unsigned(r.nNumber), unsigned(r.nUid), r.nPid, (unsigned long long)r.nSkipped);
}

// Handles messages one after another until none is left or the last one reports no more. The main
// loop calls this once a round.
void agent_ProcessUIMessages(void (*pfnRequestStop)()) {
  for (;;) {
    // One byte more than the size offered below, so the closing NUL fits even when a message fills
    // all GSHR_MAX_DATA bytes.
    char data[GSHR_MAX_DATA + 1];
    // The size goes in as the room available and comes back as the message's length, so it has to
    // be set afresh for each message.
    uint32_t size = GSHR_MAX_DATA, number = 0;
    // Starts with all bits set, not 0, so a sender that was not filled in cannot pass for root.
    uint32_t senderUid = 0xFFFFFFFFu;
    int more = 0;
    if (!AgentServiceGetMessageFrom(&number, data, &size, &more, &senderUid)) return;
    data[size] = '\0';
    Act(number, data, size, senderUid, pfnRequestStop);
    if (!more) return;
  }
}
