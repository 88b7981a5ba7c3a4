// Dialog templates built in memory (the layouts are the program's own; their texts come from
// the resource library): a dialog's frame and its controls by class name, in dialog units,
// each with the control number the program knows it by.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct TrayDlgItem {
  const wchar_t* szClass;  // "BUTTON", "STATIC", "SysListView32", ...
  std::wstring szText;
  WORD nId;
  DWORD nStyle;            // WS_CHILD | WS_VISIBLE are added
  short x, y, cx, cy;
};

// The DLGTEMPLATE with its items, in the "MS Shell Dlg" 8-point font; WORD-aligned as the
// dialog calls want it.
std::vector<WORD> traydlg_Template(const std::wstring& title, DWORD nStyle, short cx, short cy,
                                   const std::vector<TrayDlgItem>& items);
// Centres a window on the work area of its monitor.
void traydlg_Centre(HWND w);
