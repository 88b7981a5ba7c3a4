/*
 * Keeps the result of server contacts and publishes the agent's state as key=value lines in a file
 * in the runtime directory, and in service mode also as a status text for the service manager.
 * agentstatus_NoteContact updates the counters; Take gathers them with the schedule globals into a
 * Snapshot, from which both outputs are built. The last snapshot written is kept, so
 * agentstatus_PublishIfChanged writes only when something differs. agentstatus_Remove deletes the
 * file at the end of the run and clears that memory.
 */
#include "service/core/agent_status.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "common/status.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/service.h"
#include "service/comm/asspipe_schedule.h"
#include "service/core/agent_globals.h"

namespace {

// These four are atomic because a contact may be noted on one thread while another takes a
// snapshot.
std::atomic<int64_t> g_tLastContact{0};
std::atomic<int32_t> g_nLastResult{0};
std::atomic<int32_t> g_nFailures{0};   // failed contacts in a row
std::atomic<int32_t> g_nContacts{0};   // exchanges ended in this run

// Holds the values whose change calls for a new status file. The defaulted comparison covers each
// field, so a field added here also triggers publishing; the mode, directory and software ID are
// written to the file but do not trigger it.
struct Snapshot {
  int64_t tNextComm = -1, tNextPolicy = -1, tNextRetry = -1, tLastContact = 0;
  int32_t nComm = 0, nPolicy = 0, bRetryArmed = 0, nRetryCount = 0;
  int32_t nLastResult = 0, nFailures = 0, nContacts = 0;
  std::wstring guid;
  bool operator==(const Snapshot&) const = default;
};

Snapshot g_last;  // main loop thread (and the start-up thread before it exists)
bool g_bPublished = false;
PFileIdentity g_written;  // the file this run wrote last
bool g_bWritten = false;

Snapshot Take() {
  Snapshot s;
  s.tNextComm = g_tNextComm.load();
  s.tNextPolicy = g_tNextPolicy.load();
  s.nComm = g_nCommInterval.load();
  s.nPolicy = g_nPolicyInterval.load();
  s.guid = g_szAgentGUID;
  s.bRetryArmed = g_bRetryArmed.load();
  s.nRetryCount = g_nRetryCount.load();
  // The retry time is asked for only while a retry is armed; otherwise it stays at -1.
  s.tNextRetry = s.bRetryArmed ? asspipe_NextRetryTime() : -1;
  // The count is read before the other contact values, the reverse of the order in
  // agentstatus_NoteContact. A snapshot with the new count therefore never carries the result from
  // before that contact.
  s.nContacts = g_nContacts.load();
  s.tLastContact = g_tLastContact.load();
  s.nLastResult = g_nLastResult.load();
  s.nFailures = g_nFailures.load();
  return s;
}

std::string Line(const char* key, const std::string& value) {
  return std::string(key) + "=" + value + "\n";
}

std::string Hex(int32_t code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", unsigned(code));
  return buf;
}

// Local time of day, such as 14:05:09; a time that cannot be converted is shown as its plain
// number of seconds.
std::string Clock(int64_t t) {
  std::tm tm{};
  char buf[16];
  if (!pclock_ToLocal(t, &tm)) return std::to_string(t);
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Makes the one-line summary. With a good contact at 14:05:09 and an interval of 900 it reads
// "running; last contact 14:05:09 ok; next 14:20:09" when the next contact is due then. An armed
// retry with a known time takes the place of the next contact, and a contact brought forward is
// shown even when the interval is 0.
std::string Words(const Snapshot& s) {
  std::string text = "running; ";
  if (s.nContacts == 0) {
    text += "no contact yet";
  } else {
    text += "last contact " + Clock(s.tLastContact) + " ";
    text += s.nLastResult >= 0 ? std::string("ok")
                               : "failed (" + Hex(s.nLastResult) + " " +
                                     agentstatus_ResultText(s.nLastResult) + ")";
  }
  if (s.bRetryArmed && s.tNextRetry > 0) text += "; retry " + Clock(s.tNextRetry);
  else if (s.nComm > 0 || g_bCommBroughtForward) text += "; next " + Clock(s.tNextComm);
  else text += "; no periodic contact";
  return text;
}

}  // namespace

const char* agentstatus_ResultText(int32_t code) {
  if (code >= 0) return "ok";
  switch (code) {
    case KST_SP_E_CONNECT: return "the server could not be reached";
    case KST_SP_E_REFUSED: return "the server refused a package";
    case KST_SP_E_IDENTITY: return "the server or the agent could not prove its identity";
    default: return "the exchange failed";
  }
}

// Codes of 0 and above count as success and end the row of failures: results -1, -1, 0 take the
// failure count through 1, 2, 0 while the contact count rises to 3.
void agentstatus_NoteContact(int32_t code) {
  g_tLastContact = agent_Now();
  g_nLastResult = code;
  if (code >= 0) g_nFailures = 0;
  else ++g_nFailures;
  ++g_nContacts;  // last, so a reader that sees the new count sees its result
}

std::string agentstatus_NotifyText() { return Words(Take()); }

std::string agentstatus_Path() {
  std::string dir;
  if (prt_GetRuntimeDir(&dir) != KST_OK) return "";
  return dir + "/kstsvc.status";
}

void agentstatus_Publish() {
  std::string path = agentstatus_Path();
  if (path.empty()) return;
  // One snapshot serves the file, the comparison value and the status text, so they agree on the
  // contact and schedule values.
  Snapshot s = Take();
  std::string text;
  text += Line("pid", std::to_string(pproc_CurrentId()));
  text += Line("mode", g_bServiceMode ? "service" : "program");
  text += Line("installdir", text_WideToUtf8(g_szInstallDir));
  text += Line("guid", text_WideToUtf8(s.guid));
  text += Line("softwareid", text_WideToUtf8(AgentSoftwareID));
  text += Line("comminterval", std::to_string(s.nComm));
  text += Line("policyinterval", std::to_string(s.nPolicy));
  text += Line("nextcomm", std::to_string(s.tNextComm));
  text += Line("nextpolicy", std::to_string(s.tNextPolicy));
  text += Line("retryarmed", std::to_string(s.bRetryArmed));
  text += Line("retrycount", std::to_string(s.nRetryCount));
  text += Line("nextretry", std::to_string(s.tNextRetry));
  text += Line("contacts", std::to_string(s.nContacts));
  // Until the first contact the time is 0 and the two result values are empty, so the initial
  // result of 0 is not taken for a success.
  text += Line("lastcontact", std::to_string(s.nContacts ? s.tLastContact : 0));
  text += Line("lastresult", s.nContacts ? Hex(s.nLastResult) : "");
  text += Line("lastresulttext", s.nContacts ? agentstatus_ResultText(s.nLastResult) : "");
  text += Line("failures", std::to_string(s.nFailures));
  // Rebuilt at every start, so a crash may lose it: no flush to disk.
  std::string_view parts[] = {text};
  PFileIdentity id;
  // The snapshot is remembered only after a successful write. After a failed one the old state
  // stays, so agentstatus_PublishIfChanged tries again as long as the current values differ from
  // it or nothing has been published yet.
  if (pfile_ReplaceAtomicParts(path, parts, 0, &id) == KST_OK) {
    g_last = s;
    g_bPublished = true;
    g_written = id;
    g_bWritten = true;
  }
  if (g_bServiceMode) kst_ignore(psvc_Notify("STATUS=" + Words(s)), "a status text the manager missed is sent again at the next change");
}

void agentstatus_PublishIfChanged() {
  if (!g_bPublished || !(Take() == g_last)) agentstatus_Publish();
}

void agentstatus_Remove() {
  std::string path = agentstatus_Path();
  PFileIdentity now;
  // Only the file this run wrote: one that another agent wrote since stays.
  if (g_bWritten && !path.empty() && pfile_Stat(path, &now) == KST_OK &&
      now.nDevice == g_written.nDevice && now.nInode == g_written.nInode)
    kst_ignore(pfile_Delete(path), "a file left names a process that is gone, which readers check");
  // Forgetting the file and the snapshot makes a later agentstatus_PublishIfChanged write afresh,
  // and a second removal deletes nothing.
  g_bWritten = false;
  g_bPublished = false;
  g_last = Snapshot();
}
