// The progress window (Qt 6 Widgets): three step labels, the current one in bold with its
// marker icon beside it, while the worker runs on its own thread; and the installer's
// question and error boxes. Used only when a display is there.
#pragma once
#include <string>

#include "tools/kstsetup/setup_run.h"

// True when this build has the window and a display is there.
bool setup_WindowAvailable();
// Runs setup_Work on a worker thread with run.ui pointed at the window; returns when the
// worker ended and the window is gone. iconPng: the step marker (may be empty).
void setup_RunWithWindow(SetupRun& run, const std::string& iconPng);
// A question box (yes/no) and an error box with the caption.
bool setup_WindowAsk(const std::wstring& caption, const std::wstring& text);
void setup_WindowError(const std::wstring& caption, const std::wstring& text);
