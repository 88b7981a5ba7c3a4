/*
 * Writes a dialog template into one growing array of 16-bit words, strictly in the order Windows
 * reads it: frame, title, font, then controls. Put and PutDword append strings with their
 * terminating zero and 32-bit values low word first. Centring is separate and works on a window
 * that already exists.
 */
#include "tray/win32/tray_win32_dialog.h"

namespace {

void Put(std::vector<WORD>& t, const std::wstring& s) {
  t.insert(t.end(), s.begin(), s.end());
  t.push_back(0);
}

void PutDword(std::vector<WORD>& t, DWORD v) {
  t.push_back(LOWORD(v));
  t.push_back(HIWORD(v));
}

}  // namespace

std::vector<WORD> traydlg_Template(const std::wstring& title, DWORD nStyle, short cx, short cy,
                                   const std::vector<TrayDlgItem>& items) {
  std::vector<WORD> t;
  PutDword(t, nStyle | DS_SETFONT);
  PutDword(t, 0);  // extended style
  t.push_back(static_cast<WORD>(items.size()));
  t.push_back(0);
  t.push_back(0);
  t.push_back(static_cast<WORD>(cx));
  t.push_back(static_cast<WORD>(cy));
  t.push_back(0);  // no menu
  t.push_back(0);  // the dialog class
  Put(t, title);
  // Point size and typeface are read here only because DS_SETFONT is set in the style.
  t.push_back(8);
  Put(t, L"MS Shell Dlg");
  for (const TrayDlgItem& it : items) {
    // The size counts WORDs, so an odd count is two bytes off. A "BUTTON" reading "Close" takes 9
    // + 7 + 6 + 1 = 23 words, so the next item needs one filler.
    if (t.size() % 2) t.push_back(0);  // each item starts on a DWORD
    PutDword(t, it.nStyle | WS_CHILD | WS_VISIBLE);
    PutDword(t, 0);
    t.push_back(static_cast<WORD>(it.x));
    t.push_back(static_cast<WORD>(it.y));
    t.push_back(static_cast<WORD>(it.cx));
    t.push_back(static_cast<WORD>(it.cy));
    t.push_back(it.nId);
    Put(t, it.szClass);
    Put(t, it.szText);
    t.push_back(0);  // no creation data
  }
  return t;
}

void traydlg_Centre(HWND w) {
  RECT r;
  if (!GetWindowRect(w, &r)) return;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &mi)) return;
  int x = mi.rcWork.left + ((mi.rcWork.right - mi.rcWork.left) - (r.right - r.left)) / 2;
  int y = mi.rcWork.top + ((mi.rcWork.bottom - mi.rcWork.top) - (r.bottom - r.top)) / 2;
  SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
