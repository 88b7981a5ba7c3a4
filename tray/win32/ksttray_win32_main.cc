// ksttray.exe: the agent's notification-area icon and status window for the desktop user. One
// copy runs per desktop session (the mutex "KSTAgent32Mutex"); a second ends with 1. Without
// the resource library, or without the lock, it ends with 0.
#include <windows.h>

#include <iostream>
#include <string_view>

#include "common/build_info.h"
#include "common/cli.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tray/win32/tray_win32_app.h"
#include "tray/win32/tray_win32_res.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (cli_IsVersion(a)) {
      std::cout << cli_VersionText("ksttray", build_Version(), build_Revision());
      return 0;
    }
    if (cli_IsHelp(a)) {
      std::cout << "Usage: ksttray\n"
                   "The Kestrane agent's notification-area icon and status window for the\n"
                   "desktop user. One copy runs per desktop session; a second ends with 1.\n"
                   "Settings: Agent.ini beside the program, KST_RUNTIME_DIR (the agent's\n"
                   "channel), KST_USER_RUNTIME_DIR (this program's own lock and endpoint),\n"
                   "KST_REGISTRY, KST_FAMILY.\n";
      return 0;
    }
  }
  PInstanceLockPtr lock;
  KstStatus s = pinst_Acquire(TRAY_MUTEX_NAME, &lock, PrtScope::User);
  if (s == KST_E_BUSY) return 1;
  if (kst_failed(s)) return 0;
  std::string dir = pproc_ProgramDir();
  if (kst_failed(traywres_Load(dir))) return 0;
  reg_SetReadOnly(true);  // the tray only looks; it never creates the machine's store
  HINSTANCE inst = GetModuleHandleW(nullptr);
  int code = 0;
  {
    TrayWin app;
    if (traywin_Create(app, inst, dir)) code = traywin_Loop(app);
    traywin_Destroy(app, inst);
    AgentUIDisconnect();
  }
  traywres_Free();
  return code;
}
