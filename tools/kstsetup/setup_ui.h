// What the installer shows: the three steps of its progress, error boxes and questions. The
// progress window (Qt, when a display is there) and the terminal fill the same record; the
// worker thread calls it from its own thread.
#pragma once
#include <functional>
#include <string>

struct SetupUi {
  // step 1..3; bStart true at its start, false at its end.
  std::function<void(int step, bool bStart)> pfnStep;
  // The step will not run (step 1 without an older agent).
  std::function<void(int step)> pfnSkip;
  std::function<void(const std::wstring& text)> pfnError;
  // A yes/no question; true for yes.
  std::function<bool(const std::wstring& text)> pfnAsk;
};

// The step labels when the resource library gives none.
const wchar_t* setup_StepLabel(int step);

// Lines on standard output, errors on standard error, questions answered on standard input
// ("y" or "yes"; anything else, or its end, is no).
SetupUi setup_TerminalUi();

// True when a graphical display is there to show windows on (setup_platform_*.cc: POSIX asks
// DISPLAY and WAYLAND_DISPLAY, Windows has its desktop).
bool setup_HasDisplay();
