/*
 * Turns the library's raw strings and PNG bytes into Qt objects, with an empty string, null pixmap
 * or null icon where the lookup fails.
 */
#include "tray/tray_res.h"

#include "tray/tray_reslib.h"

KstStatus trayres_Load(const std::string& dir) { return trayreslib_Load(dir); }

void trayres_Free() { trayreslib_Free(); }

QString trayres_Text(uint32_t n) {
  const wchar_t* s = trayreslib_String(n);
  return s ? QString::fromWCharArray(s) : QString();
}

QPixmap trayres_Pixmap(uint32_t n) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  QPixmap pm;
  // Bytes that do not decode as PNG also leave the pixmap null.
  if (trayreslib_Icon(n, &data, &size)) pm.loadFromData(data, uint32_t(size), "PNG");
  return pm;
}

QIcon trayres_Icon(uint32_t n) {
  QPixmap pm = trayres_Pixmap(n);
  return pm.isNull() ? QIcon() : QIcon(pm);
}
