#include "tray/tray_res.h"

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

KstStatus trayres_Load(const std::string& dir) {
  Res& r = R();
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
  r.lib = std::move(lib);
  r.pfnString = reinterpret_cast<AgentResGetStringFn>(str);
  r.pfnIcon = reinterpret_cast<AgentResGetIconFn>(icon);
  return KST_OK;
}

void trayres_Free() {
  Res& r = R();
  r.pfnString = nullptr;
  r.pfnIcon = nullptr;
  pdylib_Free(r.lib);
}

QString trayres_Text(uint32_t n) {
  Res& r = R();
  if (!r.pfnString) return QString();
  const wchar_t* s = r.pfnString(n);
  return s ? QString::fromWCharArray(s) : QString();
}

QPixmap trayres_Pixmap(uint32_t n) {
  Res& r = R();
  const uint8_t* data = nullptr;
  size_t size = 0;
  QPixmap pm;
  if (r.pfnIcon && r.pfnIcon(n, &data, &size) && data && size)
    pm.loadFromData(data, uint32_t(size), "PNG");
  return pm;
}

QIcon trayres_Icon(uint32_t n) {
  QPixmap pm = trayres_Pixmap(n);
  return pm.isNull() ? QIcon() : QIcon(pm);
}
