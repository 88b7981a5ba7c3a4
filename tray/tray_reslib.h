// The resource library both tray views read: agentres loaded from the program's directory,
// its strings and icon data looked up by number. The GUI thread calls these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

// Loads the library from dir once. KST_OK, or the loader's failure.
KstStatus trayreslib_Load(const std::string& dir);
void trayreslib_Free();
// String n; null when the library has none or is not loaded.
const wchar_t* trayreslib_String(uint32_t n);
// Icon n's PNG bytes; false when the library has none or is not loaded.
bool trayreslib_Icon(uint32_t n, const uint8_t** data, size_t* size);
