// Windows backend of platform/idle.h: the session's last input (GetLastInputInfo), a tick
// count, on the calendar through the boot time taken once, so one input always gives one
// stamp.
#include <windows.h>

#include <ctime>

#include "platform/idle.h"

bool pidle_InputStamp(int64_t* stamp) {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!::GetLastInputInfo(&info)) return false;  // no interactive session (a service's desktop)
  static const int64_t bootMs = static_cast<int64_t>(std::time(nullptr)) * 1000 -
                                static_cast<int64_t>(::GetTickCount64());
  // dwTime is the 32-bit tick count: place it at or before the 64-bit one.
  const ULONGLONG now = ::GetTickCount64();
  const uint64_t inputTick = now - static_cast<DWORD>(static_cast<DWORD>(now) - info.dwTime);
  *stamp = (bootMs + static_cast<int64_t>(inputTick)) / 1000;
  return true;
}
