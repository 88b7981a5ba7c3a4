#include "service/core/agent_status.h"

#include <cstdio>

#include "common/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "service/comm/asspipe_schedule.h"
#include "service/core/agent_globals.h"

namespace {

struct Snapshot {
  int64_t tNextComm = -1, tNextPolicy = -1, tNextRetry = -1;
  int32_t nComm = 0, nPolicy = 0, bRetryArmed = 0, nRetryCount = 0;
  std::wstring guid;
  bool operator==(const Snapshot&) const = default;
};

Snapshot g_last;  // main loop thread (and the start-up thread before it exists)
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
  s.tNextRetry = s.bRetryArmed ? g_tNextRetry.load() : -1;
  return s;
}

std::string Line(const char* key, const std::string& value) {
  return std::string(key) + "=" + value + "\n";
}

}  // namespace

std::string agentstatus_Path() {
  std::string dir;
  if (prt_GetRuntimeDir(&dir) != KST_OK) return "";
  return dir + "/kstsvc.status";
}

void agentstatus_Publish() {
  std::string path = agentstatus_Path();
  if (path.empty()) return;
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
  // Rebuilt at every start, so a crash may lose it: no flush to disk.
  std::string_view parts[] = {text};
  PFileIdentity id;
  if (pfile_ReplaceAtomicParts(path, parts, 0, &id) == KST_OK) {
    g_last = s;
    g_written = id;
    g_bWritten = true;
  }
}

void agentstatus_PublishIfChanged() {
  if (!(Take() == g_last)) agentstatus_Publish();
}

void agentstatus_Remove() {
  std::string path = agentstatus_Path();
  PFileIdentity now;
  // Only the file this run wrote: one that another agent wrote since stays.
  if (g_bWritten && !path.empty() && pfile_Stat(path, &now) == KST_OK &&
      now.nDevice == g_written.nDevice && now.nInode == g_written.nInode)
    kst_ignore(pfile_Delete(path), "a file left names a process that is gone, which readers check");
  g_bWritten = false;
  g_last = Snapshot();
}
