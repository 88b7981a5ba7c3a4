// The agent as the Windows tray sees it: running while the service's window "KSTSVCMainWndClass"
// exists; on the NT family started and stopped through the service manager (the service
// "QRVMAGENT32"), on the 95 family by running kstsvc.exe from the tray's own directory or
// sending message 9. Neither call waits: the next refresh shows the agent's state.
#include "common/text.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/endpoint.h"
#include "platform/family.h"
#include "platform/process.h"
#include "platform/svcmgr.h"
#include "tray/tray_agentctl.h"

namespace {
constexpr const wchar_t* kServiceName = L"QRVMAGENT32";
}

bool trayagent_IsRunning() { return ep_Exists(TRAY_SERVICE_WINDOW_CLASS); }

KstStatus trayagent_Start(const std::string& programDir) {
  if (family_IsNT()) return pscm_Start(kServiceName);
  std::wstring cmd = L"\"" + text_Utf8ToWide(programDir + "/kstsvc.exe") + L"\"";
  PProcess p;
  PStartOptions opt;
  KstStatus s = pproc_Start(cmd, opt, &p);
  pproc_Close(p);
  return s;
}

KstStatus trayagent_Stop() {
  if (family_IsNT()) return pscm_SendStop(kServiceName);
  return SendMessageToAgentService(9, "", 0) ? KST_OK : KST_E_FAIL;
}
