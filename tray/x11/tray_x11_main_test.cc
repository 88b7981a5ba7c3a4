// The tray under a real X server: a virtual display (Xvfb) with a notification area (trayer),
// started here before the application object, so that Qt's xcb platform and a real
// QSystemTrayIcon are under test. Without Xvfb, trayer, xdotool or ImageMagick's import the
// tests are skipped (an offscreen application object still runs them to their skip).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>

#include "common/text.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tray/x11/tray_x11_test_util.h"

namespace {

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(at, end - at);
    if (!dir.empty() && std::filesystem::exists(dir + "/" + name)) return true;
    at = end + 1;
  }
  return false;
}

KstStatus Start(const std::vector<std::wstring>& args, PProcess* p) {
  std::wstring cmd;
  KstStatus s = pproc_BuildCommandLine(args, &cmd);
  if (kst_failed(s)) return s;
  PStartOptions opt;
  opt.bHidden = true;
  opt.bEndWithParent = true;  // an aborted test program must not leave a display running
  return pproc_Start(cmd, opt, p);
}

}  // namespace

TrayX11Env g_x11;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  PProcess xvfb, trayer;
  for (const char* tool : {"Xvfb", "trayer", "xdotool", "import", "xwininfo"})
    if (!OnPath(tool)) g_x11.szMissing += std::string(g_x11.szMissing.empty() ? "" : ", ") + tool;
  if (g_x11.szMissing.empty()) {
    // A display number of its own: several test runs may share the machine.
    int n = 300 + pproc_CurrentId() % 600;
    g_x11.szDisplay = ":" + std::to_string(n);
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (Start({L"Xvfb", text_Utf8ToWide(g_x11.szDisplay), L"-screen", L"0", L"1024x640x24",
               L"-nolisten", L"tcp"}, &xvfb) == KST_OK) {
      for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) pthr_SleepMs(50);
    }
    if (!std::filesystem::exists(sock)) {
      g_x11.szMissing = "a virtual display (Xvfb did not start)";
    } else {
      setenv("DISPLAY", g_x11.szDisplay.c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      kst_ignore(Start({L"trayer", L"--edge", L"bottom", L"--align", L"right", L"--widthtype",
                        L"pixel", L"--width", L"120", L"--height", L"28", L"--transparent",
                        L"false", L"--tint", L"0x404040"}, &trayer),
                 "the test finds no notification area and says so");
      pthr_SleepMs(500);
    }
  }
  if (!g_x11.szMissing.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    rc = RUN_ALL_TESTS();
  }
  for (PProcess* p : {&trayer, &xvfb})
    if (p->nPid) kst_ignore(pproc_Terminate(*p), "the test's own helpers");
  return rc;
}
