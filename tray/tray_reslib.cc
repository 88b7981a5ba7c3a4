/*
 * Keeps one loaded resource library for the whole process and looks up strings and icons through
 * two function pointers taken from it. Lookups before trayreslib_Load or after trayreslib_Free
 * find null pointers and report nothing found.
 */
#include "tray/tray_reslib.h"

#include <utility>

#include "libs/agentres/agentres.h"
#include "platform/dylib.h"

namespace {

struct Res {
  PDylib lib;
  AgentResGetStringFn pfnString = nullptr;
  AgentResGetIconFn pfnIcon = nullptr;
};

Res& R() {
  static Res r;
  return r;
}

}  // namespace

KstStatus trayreslib_Load(const std::string& dir) {
  Res& r = R();
  // The string pointer doubles as the mark of a finished load.
  if (r.pfnString) return KST_OK;
  PDylib lib;
  KstStatus s = pdylib_Load(dir + "/" + AGENTRES_FILE_NAME, &lib);
  if (kst_failed(s)) return s;
  void* str = nullptr;
  void* icon = nullptr;
  s = pdylib_Symbol(lib, AGENTRES_GETSTRING_NAME, &str);
  if (kst_failed(s)) return s;
  s = pdylib_Symbol(lib, AGENTRES_GETICON_NAME, &icon);
  if (kst_failed(s)) return s;
  // Stored only after both symbols were found, so a failed load leaves the shared state unchanged
  // and can be tried again.
  r.lib = std::move(lib);
  r.pfnString = reinterpret_cast<AgentResGetStringFn>(str);
  r.pfnIcon = reinterpret_cast<AgentResGetIconFn>(icon);
  return KST_OK;
}

void trayreslib_Free() {
  Res& r = R();
  // Cleared before the library goes, as they point into its code.
  r.pfnString = nullptr;
  r.pfnIcon = nullptr;
  pdylib_Free(r.lib);
}

const wchar_t* trayreslib_String(uint32_t n) {
  Res& r = R();
  return r.pfnString ? r.pfnString(n) : nullptr;
}

bool trayreslib_Icon(uint32_t n, const uint8_t** data, size_t* size) {
  Res& r = R();
  *data = nullptr;
  *size = 0;
  return r.pfnIcon && r.pfnIcon(n, data, size) && *data && *size;
}
