#include "tray/tray_entry.h"

#include <cstdlib>
#include <iostream>

#include <QApplication>

#include "libs/gshr/qvgshr32.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "tray/tray_app.h"
#include "tray/tray_res.h"

namespace {

// Qt ends the process with an abort when it finds no display; a start outside a desktop
// session (a remote shell, a service) ends quietly instead.
bool HaveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

}  // namespace

int tray_Main(int argc, char** argv, const std::string& dir) {
  if (!HaveDisplay()) {
    std::cerr << "ksttray: no desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";
    return 0;
  }
  PInstanceLockPtr lock;
  KstStatus s = pinst_Acquire(TRAY_MUTEX_NAME, &lock, PrtScope::User);
  if (s == KST_E_BUSY) return TRAY_EXIT_OTHER_INSTANCE;
  if (kst_failed(s)) return 0;
  if (kst_failed(trayres_Load(dir))) return 0;
  reg_SetReadOnly(true);  // the tray only looks; it never creates the machine's store
  int code = 0;
  {
    QApplication qapp(argc, argv);
    qapp.setQuitOnLastWindowClosed(false);
    qapp.setApplicationName("ksttray");
    TrayApp app;
    trayapp_Create(app, dir);
    code = qapp.exec();
    trayapp_Destroy(app);
    AgentUIDisconnect();
  }
  trayres_Free();
  return code;
}
