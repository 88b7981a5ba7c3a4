// What the X11 tray tests' main set up: the display, or why there is none.
#pragma once
#include <string>

struct TrayX11Env {
  std::string szDisplay;  // ":N" while a virtual display with a notification area runs
  std::string szMissing;  // the tools or the display missing; empty when all is there
};
extern TrayX11Env g_x11;
