#include "tray/tray_agentctl.h"

#include <cstdlib>

#include "common/text.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/family.h"
#include "platform/process.h"

namespace {

// Starts a command and leaves it: a finished one is reaped in the background.
KstStatus Spawn(const std::vector<std::wstring>& args) {
  std::wstring cmd;
  KstStatus s = pproc_BuildCommandLine(args, &cmd);
  if (kst_failed(s)) return s;
  PProcess p;
  PStartOptions opt;
  opt.bHidden = true;
  s = pproc_Start(cmd, opt, &p);
  pproc_Close(p);
  return s;
}

std::wstring ServiceManager() {
  const char* s = std::getenv("KST_SYSTEMCTL");
  return text_Utf8ToWide(s && *s ? s : "systemctl");
}

}  // namespace

bool trayagent_IsRunning() { return ep_Exists(TRAY_SERVICE_WINDOW_CLASS); }

KstStatus trayagent_Start(const std::string& programDir) {
  if (family_IsNT()) return Spawn({ServiceManager(), L"start", TRAY_SERVICE_UNIT});
  // The 95 family's agent is a plain program beside the tray, started shown.
  std::wstring cmd = L"\"" + text_Utf8ToWide(programDir + "/kstsvc") + L"\"";
  PProcess p;
  PStartOptions opt;
  KstStatus s = pproc_Start(cmd, opt, &p);
  pproc_Close(p);
  return s;
}

KstStatus trayagent_Stop() {
  if (family_IsNT()) return Spawn({ServiceManager(), L"stop", TRAY_SERVICE_UNIT});
  return SendMessageToAgentService(9, "", 0) ? KST_OK : KST_E_FAIL;
}
