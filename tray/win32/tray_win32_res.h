// The Windows tray's texts and icons from the resource library beside the program, by number.
// The GUI thread calls these.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/status.h"

KstStatus traywres_Load(const std::string& dir);
void traywres_Free();
// String n; empty when the library has none or is not loaded.
std::wstring traywres_Text(uint32_t n);
// Icon n at the size given (0: the system's size for large icons); null when the library has
// none. The caller destroys it.
HICON traywres_Icon(uint32_t n, int nSize = 0);
