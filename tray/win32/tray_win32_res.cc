// The library's icons are PNG files; CreateIconFromResourceEx takes PNG data as an icon image.
#include "tray/win32/tray_win32_res.h"

#include "tray/tray_reslib.h"

KstStatus traywres_Load(const std::string& dir) { return trayreslib_Load(dir); }

void traywres_Free() { trayreslib_Free(); }

std::wstring traywres_Text(uint32_t n) {
  const wchar_t* s = trayreslib_String(n);
  return s ? s : L"";
}

HICON traywres_Icon(uint32_t n, int nSize) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!trayreslib_Icon(n, &data, &size)) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(data), static_cast<DWORD>(size), TRUE, 0x00030000, nSize,
                                  nSize, LR_DEFAULTCOLOR | (nSize ? 0 : LR_DEFAULTSIZE));
}
