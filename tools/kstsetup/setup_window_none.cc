// The build without Qt: no window; the installer shows its progress on the terminal.
#include "tools/kstsetup/setup_window.h"

bool setup_WindowAvailable() { return false; }
bool setup_WindowAsk(const std::wstring&, const std::wstring&) { return false; }
void setup_WindowError(const std::wstring&, const std::wstring&) {}
void setup_RunWithWindow(SetupRun& run, const std::string&) { setup_Work(run); }
