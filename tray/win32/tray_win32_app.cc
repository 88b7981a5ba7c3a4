/*
 * Runs the Windows tray around a hidden main window that owns the icon, its menu and a timer. Each
 * tick checks for a close request, refreshes a visible status window and drains the messages for
 * the UI, which become log lines, icon changes or reboot offers. Menu and button commands meet in
 * traywin_Command and traywin_StatusCommand. The window procedures share one TrayWin, whose
 * pointer is kept in each window's user data. The caller runs traywin_Create, traywin_Loop and
 * traywin_Destroy in that order, on one thread.
 */
#include "tray/win32/tray_win32_app.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <memory>

#include "common/text.h"
#include "libs/agentres/agentres.h"
#include "libs/gshr/gshr_reboot.h"
#include "libs/gshr/qvgshr32.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "tray/tray_agentctl.h"
#include "tray/win32/tray_win32_dialog.h"
#include "tray/win32/tray_win32_res.h"

namespace {

// Both timers may use the number 1 because timer ids belong to a window: this one is set on the
// main window, the other on each reboot dialog.
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT_PTR kRebootTimer = 1;
constexpr UINT kMenuDone = WM_USER;  // posted after the menu, so that it closes properly
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr COLORREF kGreen = RGB(0x5c, 0xb8, 0x5c);
constexpr COLORREF kRed = RGB(0xe0, 0x52, 0x4d);

// A request with no answer to wait for: a refused or failed one leaves the next refresh to
// show the agent's state.
void Ask(uint32_t nNumber) { SendMessageToAgentService(nNumber, "", 0); }

std::wstring T(uint32_t n) { return traywres_Text(n); }

// Gives null until the dialog's WM_INITDIALOG has stored the pointer. Windows sends some messages
// before that one, so a handler for such messages has to check the result.
TrayWin* AppOf(HWND dlg) { return reinterpret_cast<TrayWin*>(GetWindowLongPtrW(dlg, DWLP_USER)); }

// ---- The log list ----------------------------------------------------------------------------

void ListInsert(HWND list, const TrayLogRow& r) {
  LVITEMW it{};
  it.mask = LVIF_TEXT;
  // Row 0 puts the newest line on top, the same order as app.rows, where traywin_AddLine inserts
  // at the front.
  it.iItem = 0;
  it.pszText = const_cast<wchar_t*>(r.szDate.c_str());
  int at = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  if (at < 0) return;
  // An insert fills column 0 alone, so time and text follow as sub-items 1 and 2, taken from
  // cols[0] and cols[1]. The control copies the strings, so r need not outlive the call.
  const std::wstring* cols[] = {&r.szTime, &r.szText};
  for (int c = 1; c <= 2; ++c) {
    LVITEMW sub{};
    sub.iSubItem = c;
    sub.pszText = const_cast<wchar_t*>(cols[c - 1]->c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, at, reinterpret_cast<LPARAM>(&sub));
  }
}

// Wide enough for the locale's short date and its time with seconds and the day's half.
void ListSetUp(HWND list) {
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
  const struct {
    uint32_t nText;
    int cx;
  } cols[] = {{AGENTRES_STR_COLUMN_DATE, 85}, {AGENTRES_STR_COLUMN_TIME, 85}, {AGENTRES_STR_COLUMN_MESSAGE, 330}};
  for (int i = 0; i < 3; ++i) {
    std::wstring title = T(cols[i].nText);
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    c.cx = cols[i].cx;
    c.pszText = title.data();
    c.iSubItem = i;
    SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&c));
  }
}

// LOCALE_NOUSEROVERRIDE picks the locale's standard format and passes over changes the user made
// to it in the system settings.
std::wstring Stamp(bool bDate, const SYSTEMTIME& now) {
  wchar_t buf[TRAY_LOG_STAMP_CHARS] = {0};
  if (bDate)
    GetDateFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE | DATE_SHORTDATE, &now, nullptr, buf, TRAY_LOG_STAMP_CHARS);
  else
    GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &now, nullptr, buf, TRAY_LOG_STAMP_CHARS);
  return buf;
}

// ---- The status window -----------------------------------------------------------------------

void ShowAdvanced(TrayWin& app, bool bOn) {
  // Works through app.hStatus, so that handle has to be set before the first call.
  app.bAdvanced = bOn;
  for (int n : TRAY_ADVANCED_CONTROLS) ShowWindow(GetDlgItem(app.hStatus, n), bOn ? SW_SHOW : SW_HIDE);
}

INT_PTR CALLBACK StatusProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  TrayWin* app = AppOf(dlg);
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      app = reinterpret_cast<TrayWin*>(lp);
      // The handle is stored here and not from the create call's result, because ShowAdvanced and
      // traywin_Refresh below already reach the dialog through app->hStatus while creation is
      // still under way.
      app->hStatus = dlg;
      if (app->hClassIcon) SendMessageW(dlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(app->hClassIcon));
      ListSetUp(GetDlgItem(dlg, TRAY_CTL_LOG_LIST));
      ShowAdvanced(*app, false);
      traywin_Refresh(*app);
      traydlg_Centre(dlg);
      return TRUE;
    case WM_CTLCOLORSTATIC:
      // Black on green while the agent runs, black on red while it does not.
      if (app && reinterpret_cast<HWND>(lp) == GetDlgItem(dlg, TRAY_CTL_STATUS_TEXT)) {
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, RGB(0, 0, 0));
        // The background colour covers the cells behind the letters and the returned brush fills
        // the rest of the control, so both follow the same flag. The brush stays owned by TrayWin
        // and is not made anew for each paint.
        SetBkColor(dc, app->bServiceRunning ? kGreen : kRed);
        return reinterpret_cast<INT_PTR>(app->bServiceRunning ? app->hRunning : app->hStopped);
      }
      return FALSE;
    case WM_COMMAND: {
      if (!app) return FALSE;
      int id = LOWORD(wp);
      // The status text has to be dealt with before the BN_CLICKED test: STN_CLICKED and
      // BN_CLICKED are both 0, so a single click on the text would otherwise pass for a button
      // press. The text reports clicks at all because MakeStatusWindow gives it SS_NOTIFY.
      if (id == TRAY_CTL_STATUS_TEXT) {
        // The Ctrl double click on the status text shows or hides the advanced controls.
        if (HIWORD(wp) == STN_DBLCLK && (GetKeyState(VK_CONTROL) & 0x8000)) ShowAdvanced(*app, !app->bAdvanced);
        return TRUE;
      }
      if (HIWORD(wp) == BN_CLICKED) traywin_StatusCommand(*app, id);
      return TRUE;
    }
    case WM_CLOSE:
      // The frame's close takes the same path as the close button, so it hides the window or ends
      // the program by the same rule.
      if (app) traywin_StatusCommand(*app, TRAY_CTL_CLOSE);
      return TRUE;
  }
  return FALSE;
}

HWND MakeStatusWindow(TrayWin& app, HINSTANCE inst) {
  std::vector<TrayDlgItem> items = {
      {L"STATIC", L"", WORD(TRAY_CTL_STATUS_TEXT), SS_CENTER | SS_CENTERIMAGE | SS_NOTIFY, 7, 7, 366, 16},
      {WC_LISTVIEWW, L"", WORD(TRAY_CTL_LOG_LIST),
       LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP, 7, 28, 366, 146},
  };
  const struct {
    int nControl;
    uint32_t nText;
  } row1[] = {{TRAY_CTL_INFORMATION, AGENTRES_STR_TRAY_BTN_INFORMATION},
              {TRAY_CTL_SEND_PROPS, AGENTRES_STR_TRAY_BTN_SEND_PROPS},
              {TRAY_CTL_CHECK_IN, AGENTRES_STR_TRAY_BTN_CHECK_IN},
              {TRAY_CTL_ENFORCE, AGENTRES_STR_TRAY_BTN_ENFORCE},
              {TRAY_CTL_SAVE_LOG, AGENTRES_STR_TRAY_BTN_SAVE_LOG}},
    row2[] = {{TRAY_CTL_CLEAR_LOG, AGENTRES_STR_TRAY_BTN_CLEAR_LOG},
              {TRAY_CTL_START, AGENTRES_STR_TRAY_BTN_START},
              {TRAY_CTL_STOP, AGENTRES_STR_TRAY_BTN_STOP}};
  // Positions are in dialog units. Buttons are 70 wide and step by 74, so the first row starts at
  // 7, 81, 155, 229 and 303 and ends at 373, the right edge of the list (7 + 366). The close
  // button is set at 303 in the second row to line up with the fifth button above; a fourth
  // advanced button would still fit before it.
  short x = 7;
  for (const auto& b : row1) {
    items.push_back({L"BUTTON", T(b.nText), WORD(b.nControl), BS_PUSHBUTTON | WS_TABSTOP, x, 180, 70, 14});
    x += 74;
  }
  x = 7;
  for (const auto& b : row2) {
    items.push_back({L"BUTTON", T(b.nText), WORD(b.nControl), BS_PUSHBUTTON | WS_TABSTOP, x, 198, 70, 14});
    x += 74;
  }
  items.push_back({L"BUTTON", T(AGENTRES_STR_TRAY_BTN_CLOSE), WORD(TRAY_CTL_CLOSE), BS_DEFPUSHBUTTON | WS_TABSTOP, 303,
                   198, 70, 14});
  std::vector<WORD> t = traydlg_Template(T(AGENTRES_STR_TRAY_STATUS_TITLE),
                                         WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 380, 219, items);
  // Modeless, so the call returns at once and traywin_Loop has to feed the window its keyboard
  // messages. The template is read during the call, which lets t be a local. StatusProc records
  // the handle itself, so callers may ignore the result.
  return CreateDialogIndirectParamW(inst, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), nullptr, StatusProc,
                                    reinterpret_cast<LPARAM>(&app));
}

// ---- The three small dialogs -----------------------------------------------------------------

struct InfoData {
  // Lives on ShowInformation's stack for as long as the modal dialog runs. InfoProc keeps just the
  // app pointer from it, for clearing hInfo at the end.
  TrayWin* app;
  std::wstring szComputer, szUser, szGuid;
  int32_t nProps, nNetMsg;
};

INT_PTR CALLBACK InfoProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto* d = reinterpret_cast<InfoData*>(lp);
      SetWindowLongPtrW(dlg, DWLP_USER, reinterpret_cast<LONG_PTR>(d->app));
      // A set hInfo means the dialog is open; WM_DESTROY clears it again, and ShowInformation
      // tests it to avoid a second copy.
      d->app->hInfo = dlg;
      traydlg_Centre(dlg);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dlg, LOWORD(wp));
      return TRUE;
    case WM_DESTROY:
      if (TrayWin* app = AppOf(dlg)) app->hInfo = nullptr;
      return FALSE;
  }
  return FALSE;
}

INT_PTR CALLBACK PlainProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      traydlg_Centre(dlg);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dlg, LOWORD(wp));
      return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK ExitProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      traydlg_Centre(dlg);
      return TRUE;
    case WM_COMMAND: {
      int id = LOWORD(wp);
      // The check box is read before EndDialog, and for a yes alone. After a no, or the frame's
      // close, bStopOnExit keeps the false that AskExit gave it.
      if (id == IDYES) AppOf(dlg)->bStopOnExit = IsDlgButtonChecked(dlg, 1026) == BST_CHECKED;
      if (id == IDYES || id == IDNO) EndDialog(dlg, id);
      if (id == IDCANCEL) EndDialog(dlg, IDNO);  // the frame's close is a no
      return TRUE;
    }
  }
  return FALSE;
}

// Runs a modal dialog owned by the main window and returns the id passed to EndDialog. If the
// dialog cannot be made, the result is 0 or -1, which AskExit's caller takes as a no because it is
// not IDYES.
INT_PTR RunDialog(TrayWin& app, const std::vector<WORD>& t, DLGPROC proc, LPARAM lp) {
  return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), app.hMain,
                                 proc, lp);
}

void ShowInformation(TrayWin& app) {
  // The modal loop goes on dispatching the tray icon's messages, so this command can arrive again
  // while the dialog is open. The open one is then brought to the front.
  if (app.hInfo) {
    SetForegroundWindow(app.hInfo);
    BringWindowToTop(app.hInfo);
    return;
  }
  // The intervals come from app.settings as last read, at start or by ShowVersion, while the GUID
  // is fetched on each call. The division by 60 drops the remainder: 3600 shows as 60 and 90 as 1.
  InfoData d{&app, {}, {}, traysettings_AgentGuid(), app.settings.nPropsRefreshInterval / 60,
             app.settings.nNetMsgInterval / 60};
  kst_ignore(machine_GetComputerName(&d.szComputer), "the field stays empty");
  kst_ignore(machine_GetUserName(&d.szUser), "the field stays empty");
  const struct {
    uint32_t nLabel;
    WORD nId;
    std::wstring value;
  } rows[] = {{AGENTRES_STR_TRAY_INFO_COMPUTER, 1017, d.szComputer},
              {AGENTRES_STR_TRAY_INFO_USER, 1002, d.szUser},
              {AGENTRES_STR_TRAY_INFO_GUID, 1019, d.szGuid},
              {AGENTRES_STR_TRAY_INFO_PROPS_INTERVAL, 1023, std::to_wstring(d.nProps)},
              {AGENTRES_STR_TRAY_INFO_NETMSG_INTERVAL, 1022, std::to_wstring(d.nNetMsg)}};
  std::vector<TrayDlgItem> items;
  short y = 8;
  for (const auto& r : rows) {
    // WORD(-1) marks a label that no code addresses. The values beside the labels have
    // SS_NOPREFIX, so an "&" in a name shows as itself and does not underline the next letter.
    items.push_back({L"STATIC", T(r.nLabel), WORD(-1), SS_LEFT, 7, y, 160, 10});
    items.push_back({L"STATIC", r.value, r.nId, SS_LEFT | SS_NOPREFIX, 170, y, 160, 10});
    y += 14;
  }
  // The height follows from the rows: five of them at 14 each take y from 8 to 78, so the button
  // sits at 82 and the dialog is 102 high. A further row moves both down by itself.
  items.push_back({L"BUTTON", T(AGENTRES_STR_TRAY_BTN_OK), IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 280, short(y + 4), 50, 14});
  RunDialog(app, traydlg_Template(T(AGENTRES_STR_TRAY_INFO_TITLE), kDialogStyle, 337, short(y + 24), items), InfoProc,
            reinterpret_cast<LPARAM>(&d));
}

void ShowVersion(TrayWin& app) {
  // Reads the settings again, so a changed software ID counts at once. The new values replace
  // app.settings as a whole, so the next information dialog shows the new intervals too.
  app.settings = traysettings_Read(app.szDir);
  std::wstring version;
  if (!traysettings_AgentVersion(app.settings.szSoftwareID, &version)) version = T(AGENTRES_STR_VERSION_UNKNOWN);
  std::vector<TrayDlgItem> items = {
      {L"STATIC", T(AGENTRES_STR_PRODUCT_NAME), WORD(-1), SS_LEFT, 7, 8, 200, 10},
      {L"STATIC", T(AGENTRES_STR_TRAY_VERSION_LABEL), WORD(-1), SS_LEFT, 7, 24, 60, 10},
      {L"STATIC", version, 1027, SS_LEFT | SS_NOPREFIX, 70, 24, 137, 10},
      {L"BUTTON", T(AGENTRES_STR_TRAY_BTN_OK), IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 157, 42, 50, 14},
  };
  RunDialog(app, traydlg_Template(T(AGENTRES_STR_TRAY_VERSION_TITLE), kDialogStyle, 214, 63, items), PlainProc, 0);
}

// Yes (6) or no (7); the check box's state is in app.bStopOnExit after a yes.
INT_PTR AskExit(TrayWin& app) {
  // Cleared before each question, so a tick from an earlier one cannot carry over.
  app.bStopOnExit = false;
  std::vector<TrayDlgItem> items = {
      {L"STATIC", T(AGENTRES_STR_TRAY_EXIT_QUESTION), WORD(-1), SS_LEFT, 7, 8, 220, 20},
      {L"BUTTON", T(AGENTRES_STR_TRAY_EXIT_STOP_AGENT), 1026, BS_AUTOCHECKBOX | WS_TABSTOP, 7, 32, 220, 12},
      {L"BUTTON", T(AGENTRES_STR_TRAY_BTN_YES), IDYES, BS_PUSHBUTTON | WS_TABSTOP, 123, 52, 50, 14},
      {L"BUTTON", T(AGENTRES_STR_TRAY_BTN_NO), IDNO, BS_DEFPUSHBUTTON | WS_TABSTOP, 177, 52, 50, 14},
  };
  return RunDialog(app, traydlg_Template(T(AGENTRES_STR_TRAY_EXIT_TITLE), kDialogStyle, 234, 73, items), ExitProc,
                   reinterpret_cast<LPARAM>(&app));
}

// ---- Saving the log --------------------------------------------------------------------------

void SaveLog(TrayWin& app) {
  // String 104's pieces with every "|" made a string end, as the save dialog's filter.
  std::wstring filter = T(AGENTRES_STR_SAVE_FILTER);
  for (wchar_t& c : filter)
    if (c == L'|') c = L'\0';
  // The dialog reads the filter as a list of strings ended by an empty one, hence the extra nulls:
  // "Text|*.txt" becomes "Text", null, "*.txt", null, null.
  filter.append(2, L'\0');
  std::wstring ext = T(AGENTRES_STR_SAVE_EXTENSION), title = T(AGENTRES_STR_SAVE_TITLE);
  std::wstring dir = text_Utf8ToWide(app.szDir);
  for (wchar_t& c : dir)
    if (c == L'/') c = L'\\';
  wchar_t file[520] = {0};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  // A visible status window owns the save dialog; otherwise the hidden main window does, as when
  // the command comes from the icon's menu.
  ofn.hwndOwner = app.hStatus && IsWindowVisible(app.hStatus) ? app.hStatus : app.hMain;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = 520;
  ofn.lpstrInitialDir = dir.c_str();
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = ext.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
  // A cancelled dialog and one that fails both return here, with nothing written.
  if (!GetSaveFileNameW(&ofn)) return;
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  // The file is made from app.rows and not from the list control, so code that changes one has to
  // change the other as well.
  kst_ignore(pfile_ReplaceAtomic(text_WideToUtf8(file), traylog_FormatRows(app.rows)),
             "a file that cannot be written is left alone, without a message");
  SetCursor(old);
}

// ---- The reboot offers -----------------------------------------------------------------------

struct RebootData {
  // Allocated by ShowRebootOffer and, once the dialog exists, owned by it: WM_NCDESTROY deletes
  // it. Several offers can be open at a time, each with its own data and countdown.
  TrayWin* app;
  TrayCountdown cd;
};

void Answer(HWND dlg, RebootData* d, int nAnswer) {
  // Settles an offer. A button, the countdown and a withdrawal can each try to end it, and
  // traycd_Finish decides whether this attempt counts; when it returns false, nothing is sent.
  if (!traycd_Finish(d->cd)) return;
  KillTimer(dlg, kRebootTimer);
  std::string data = gshr_FormatRebootAnswer(d->cd.nId, nAnswer);
  SendMessageToAgentService(GSHR_SVC_REBOOT_ANSWER, data.data(), uint32_t(data.size()));
  // Destroying the dialog runs WM_NCDESTROY before this call returns, and that deletes d. Neither
  // this function nor its callers may touch d afterwards.
  DestroyWindow(dlg);
}

INT_PTR CALLBACK RebootProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* d = reinterpret_cast<RebootData*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      d = reinterpret_cast<RebootData*>(lp);
      SetDlgItemTextW(dlg, 1002, traycd_Text(d->cd, T(AGENTRES_STR_REBOOT_NO_COUNTDOWN)).c_str());
      // Without a countdown no timer runs, and the offer stays open until it is answered,
      // withdrawn or closed along with the main window.
      if (d->cd.bCounting) SetTimer(dlg, kRebootTimer, TRAY_REBOOT_TICK_MS, nullptr);
      traydlg_Centre(dlg);
      return TRUE;
    case WM_TIMER:
      // A true result from the tick answers 1, the same as the restart button. That may delete d,
      // so the text update stands in the else branch, where d is still there.
      if (traycd_Tick(d->cd)) Answer(dlg, d, 1);
      else if (!d->cd.bDone) SetDlgItemTextW(dlg, 1002, traycd_Text(d->cd, L"").c_str());
      return TRUE;
    case WM_COMMAND:
      // Both tests look at wp and not at d, so the second one does no harm after the first has
      // answered and d is gone.
      if (LOWORD(wp) == IDOK) Answer(dlg, d, 1);
      if (LOWORD(wp) == IDCANCEL) Answer(dlg, d, 0);
      return TRUE;
    case WM_CLOSE:
      Answer(dlg, d, 0);  // the frame's close counts as "not now"
      return TRUE;
    case WM_NCDESTROY: {
      // The data is null when the window goes away before WM_INITDIALOG stored it; ShowRebootOffer
      // then still owns the allocation and deletes it.
      if (!d) return FALSE;
      // Each closing offer takes itself off app->reboots here. Loops that may destroy offers
      // therefore run over a copy of the list.
      std::vector<HWND>& open = d->app->reboots;
      for (size_t i = 0; i < open.size(); ++i)
        if (open[i] == dlg) open.erase(open.begin() + long(i));
      delete d;
      SetWindowLongPtrW(dlg, DWLP_USER, 0);
      return FALSE;
    }
  }
  return FALSE;
}

void ShowRebootOffer(TrayWin& app, uint32_t nId, int32_t nSeconds) {
  auto* d = new RebootData{&app, traycd_Start(nId, nSeconds)};
  std::vector<TrayDlgItem> items = {
      {L"STATIC", L"", WORD(-1), SS_ICON, 7, 8, 20, 20},
      {L"STATIC", d->cd.bCounting ? T(AGENTRES_STR_TRAY_REBOOT_LEAD) : L"", WORD(-1), SS_LEFT, 36, 8, 200, 20},
      {L"STATIC", L"", 1002, SS_LEFT | SS_NOPREFIX, 36, 30, 200, 20},
      {L"BUTTON", T(AGENTRES_STR_TRAY_BTN_RESTART_NOW), IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 112, 56, 60, 14},
      {L"BUTTON", T(AGENTRES_STR_TRAY_BTN_NOT_NOW), IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 176, 56, 60, 14},
  };
  std::vector<WORD> t = traydlg_Template(T(AGENTRES_STR_TRAY_REBOOT_TITLE), kDialogStyle, 243, 77, items);
  // With no owner and no modal loop, the offer leaves the status window and other offers usable.
  // traywin_Loop serves its keyboard messages through app.reboots.
  HWND dlg = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), nullptr,
                                        RebootProc, reinterpret_cast<LPARAM>(d));
  if (!dlg) {
    delete d;
    return;
  }
  // The icon control shares the id WORD(-1) with the lead text, so it is found by position: the
  // first child is the template's first item. It has to stay first in items.
  HWND icon = GetWindow(dlg, GW_CHILD);
  if (icon) SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_QUESTION)), 0);
  app.reboots.push_back(dlg);
  MessageBeep(MB_ICONQUESTION);
  // Raises and shows the dialog without moving it, which keeps the position set by traydlg_Centre.
  SetWindowPos(dlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetForegroundWindow(dlg);
}

void WithdrawRebootOffer(TrayWin& app, uint32_t nId) {
  // A copy, since DestroyWindow makes the offer erase itself from app.reboots during the loop.
  std::vector<HWND> open = app.reboots;
  for (HWND dlg : open) {
    auto* d = reinterpret_cast<RebootData*>(GetWindowLongPtrW(dlg, DWLP_USER));
    // The offer must match the number and not be settled yet. Finishing it here, outside Answer,
    // closes the dialog without sending a reply to the service.
    if (d && d->cd.nId == nId && traycd_Finish(d->cd)) DestroyWindow(dlg);
  }
}

// ---- The icon and the main window ------------------------------------------------------------

bool NotifyIcon(TrayWin& app, DWORD op) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = app.hMain;
  nid.uID = TRAY_ICON_ID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = TRAY_ICON_MESSAGE;
  nid.hIcon = app.hIcon;
  // The text is cut to the tray's own limit first; lstrcpynW then holds it to the size of szTip
  // and adds the closing null.
  std::wstring tip = T(AGENTRES_STR_TRAY_TIP).substr(0, TRAY_TIP_CHARS);
  lstrcpynW(nid.szTip, tip.c_str(), static_cast<int>(std::size(nid.szTip)));
  return Shell_NotifyIconW(op, &nid) != FALSE;
}

void AddIcon(TrayWin& app) {
  if (app.hIcon && NotifyIcon(app, NIM_ADD)) {
    app.bIconShown = true;
    app.bAddIconFailed = false;
    return;
  }
  // With no icon there is no menu to click, so the status window opens in its place. The flag also
  // changes the close button, which ends the program while it is set.
  app.bAddIconFailed = true;
  traywin_Command(app, TRAY_CMD_STATUS);
}

void RemoveIcon(TrayWin& app) {
  // When the shell refuses, bIconShown stays true, so WM_DESTROY tries the removal again. On
  // success the status window is hidden along with the icon.
  if (!NotifyIcon(app, NIM_DELETE)) return;
  app.bIconShown = false;
  if (app.hStatus) ShowWindow(app.hStatus, SW_HIDE);
}

void ShowMenu(TrayWin& app) {
  POINT pt;
  GetCursorPos(&pt);
  // The main window has to be in the foreground, or the menu would stay open when the user clicks
  // elsewhere. The chosen item comes back to MainProc as WM_COMMAND.
  SetForegroundWindow(app.hMain);
  TrackPopupMenu(app.hMenu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, app.hMain, nullptr);
  PostMessageW(app.hMain, kMenuDone, 0, 0);
}

HMENU BuildMenu() {
  HMENU m = CreatePopupMenu();
  const struct {
    int nCommand;
    uint32_t nText;
  } items[] = {{TRAY_CMD_STATUS, AGENTRES_STR_TRAY_MENU_STATUS},
               {TRAY_CMD_INFORMATION, AGENTRES_STR_TRAY_MENU_INFORMATION},
               {TRAY_CMD_VERSION, AGENTRES_STR_TRAY_MENU_VERSION},
               {TRAY_CMD_SAVE_LOG, AGENTRES_STR_TRAY_MENU_SAVE_LOG},
               {0, 0},
               {TRAY_CMD_EXIT, AGENTRES_STR_TRAY_MENU_EXIT}};
  for (const auto& it : items) {
    // A command number of 0 in the table stands for a separator.
    if (!it.nCommand) AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    else AppendMenuW(m, MF_STRING, UINT_PTR(it.nCommand), T(it.nText).c_str());
  }
  // Shown in bold, and the same command as a double click on the icon.
  SetMenuDefaultItem(m, TRAY_CMD_STATUS, FALSE);
  return m;
}

LRESULT CALLBACK MainProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_CREATE stores the pointer; earlier messages such as WM_NCCREATE go on to
  // DefWindowProcW.
  auto* app = reinterpret_cast<TrayWin*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  switch (msg) {
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      app = static_cast<TrayWin*>(cs->lpCreateParams);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
      // hMain is set here, before CreateWindowExW returns, because AddIcon below already needs it.
      // The order matters further down too: the brushes exist before the status window can paint
      // with them, and AddIcon comes last because its failure path opens that window.
      app->hMain = w;
      SetTimer(w, kTickTimer, TRAY_TICK_MS, nullptr);
      app->hIcon = traywres_Icon(AGENTRES_ICON_TRAY, GetSystemMetrics(SM_CXSMICON));
      app->hMenu = BuildMenu();
      app->hRunning = CreateSolidBrush(kGreen);
      app->hStopped = CreateSolidBrush(kRed);
      MakeStatusWindow(*app, cs->hInstance);
      if (app->settings.bShowAgentUI && app->hIcon) AddIcon(*app);
      return 0;
    }
    case WM_TIMER:
      if (app && wp == kTickTimer) traywin_Tick(*app);
      return 0;
    case WM_COMMAND:
      if (app) traywin_Command(*app, LOWORD(wp));
      return 0;
    case TRAY_ICON_MESSAGE:
      if (!app) return 0;
      // The icon's callback carries the mouse message itself in lp.
      if (lp == WM_LBUTTONDBLCLK) traywin_Command(*app, TRAY_CMD_STATUS);
      else if (lp == WM_RBUTTONDOWN) ShowMenu(*app);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wp is false when the session's end was called off; the tray then keeps running.
      if (wp) DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      if (app) {
        KillTimer(w, kTickTimer);
        // The shell knows the icon by window and id, so it is removed while the window still
        // exists.
        if (app->bIconShown) NotifyIcon(*app, NIM_DELETE);
        app->bIconShown = false;
        // A copy again, as each destroyed offer erases itself from app->reboots. Closing offers
        // this way sends no answer to the service.
        std::vector<HWND> open = app->reboots;
        for (HWND d : open) DestroyWindow(d);
        if (app->hStatus) DestroyWindow(app->hStatus);
        app->hStatus = nullptr;
        if (app->hIcon) DestroyIcon(app->hIcon);
        app->hIcon = nullptr;
        if (app->hMenu) DestroyMenu(app->hMenu);
        app->hMenu = nullptr;
      }
      // Makes GetMessageW return 0 in traywin_Loop, with 0 as the exit code.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

void traywin_Refresh(TrayWin& app) {
  // The flag is brought up to date even when there is no status window to show it.
  app.bServiceRunning = trayagent_IsRunning();
  if (!app.hStatus) return;
  SetDlgItemTextW(app.hStatus, TRAY_CTL_STATUS_TEXT,
                  T(app.bServiceRunning ? AGENTRES_STR_AGENT_RUNNING : AGENTRES_STR_AGENT_STOPPED).c_str());
  for (int n : {TRAY_CTL_START, TRAY_CTL_SEND_PROPS, TRAY_CTL_CHECK_IN, TRAY_CTL_STOP, TRAY_CTL_ENFORCE})
    EnableWindow(GetDlgItem(app.hStatus, n), traycmd_ButtonEnabled(n, app.bServiceRunning));
  // The colour is chosen when the text is painted, so a repaint is needed for a changed flag to
  // show.
  InvalidateRect(GetDlgItem(app.hStatus, TRAY_CTL_STATUS_TEXT), nullptr, TRUE);
}

void traywin_AddLine(TrayWin& app, const std::wstring& text) {
  // Without a status window the line is dropped; app.rows does not get it either.
  if (!app.hStatus) return;
  HWND list = GetDlgItem(app.hStatus, TRAY_CTL_LOG_LIST);
  // The log is not trimmed line by line: once traylog_EmptiesBeforeAdding says so, the rows and
  // the list are both emptied and the new line starts afresh.
  if (traylog_EmptiesBeforeAdding(app.rows.size())) {
    app.rows.clear();
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  }
  // One reading of the clock serves both stamps, so date and time agree even around midnight.
  SYSTEMTIME now;
  GetLocalTime(&now);
  TrayLogRow r{Stamp(true, now), Stamp(false, now), traylog_OneLine(text)};
  // The list gets the row first, because the next statement moves its strings away.
  ListInsert(list, r);
  app.rows.insert(app.rows.begin(), std::move(r));
}

void traywin_HandleMessage(TrayWin& app, uint32_t nNumber, const std::wstring& text) {
  TrayMsg m = traymsg_Decide(nNumber, text, app.bIconShown);
  switch (m.action) {
    case TrayMsgAction::AddLine: traywin_AddLine(app, text); break;
    case TrayMsgAction::AddIcon: AddIcon(app); break;
    case TrayMsgAction::RemoveIcon: RemoveIcon(app); break;
    case TrayMsgAction::ShowRebootOffer: ShowRebootOffer(app, m.nOfferId, m.nSeconds); break;
    case TrayMsgAction::WithdrawRebootOffer: WithdrawRebootOffer(app, m.nOfferId); break;
    case TrayMsgAction::None: break;
  }
}

void traywin_Tick(TrayWin& app) {
  // A wait of 0 only looks at the close event. Once the main window is destroyed the tick has to
  // stop, as WM_DESTROY has already released the handles it would use.
  if (app.endpoint && sync_Wait(ep_CloseEvent(app.endpoint.get()), 0) == SYNC_WAIT_OBJECT_0) {
    DestroyWindow(app.hMain);
    return;
  }
  // A hidden window is left alone; traywin_Command refreshes it before showing it again, so it
  // does not appear with an old state.
  if (app.hStatus && IsWindowVisible(app.hStatus)) traywin_Refresh(app);
  std::wstring buf(TRAY_TEXT_CHARS, L'\0');
  for (;;) {
    // The size goes in by pointer and is set anew for each message. The text is then taken up to
    // its first null, so leftovers of a longer message in the reused buffer are not picked up.
    uint32_t number = 0, size = TRAY_TEXT_CHARS;
    int more = 0;
    if (!AgentUIGetMessage(&number, buf.data(), &size, &more)) break;
    traywin_HandleMessage(app, number, std::wstring(buf.c_str()));
    if (!more) break;
  }
}

void traywin_Command(TrayWin& app, int nCommand) {
  switch (nCommand) {
    case TRAY_CMD_STATUS:
      // Makes the window again if the attempt in WM_CREATE failed. If this one fails too, the
      // command does nothing.
      if (!app.hStatus) MakeStatusWindow(app, GetModuleHandleW(nullptr));
      if (!app.hStatus) break;
      traywin_Refresh(app);
      SetForegroundWindow(app.hStatus);
      // SW_RESTORE brings the window back from being minimised, which its minimise box allows.
      ShowWindow(app.hStatus, SW_RESTORE);
      ShowWindow(app.hStatus, SW_SHOW);
      break;
    case TRAY_CMD_EXIT:
      if (AskExit(app) != IDYES) break;
      if (app.bStopOnExit) kst_ignore(trayagent_Stop(), "the next refresh shows the agent's state");
      // MainProc has no case for WM_CLOSE, so DefWindowProcW destroys the window and WM_DESTROY
      // does the cleaning up.
      PostMessageW(app.hMain, WM_CLOSE, 0, 0);
      break;
    case TRAY_CMD_INFORMATION: ShowInformation(app); break;
    case TRAY_CMD_VERSION: ShowVersion(app); break;
    case TRAY_CMD_SAVE_LOG: SaveLog(app); break;
    default: break;
  }
}

void traywin_StatusCommand(TrayWin& app, int nControl) {
  switch (nControl) {
    case TRAY_CTL_CLOSE:
      // A hidden window can be brought back from the icon. After a failed attempt to add the icon
      // that way is missing, so closing ends the program instead.
      if (app.bAddIconFailed) DestroyWindow(app.hMain);
      else ShowWindow(app.hStatus, SW_HIDE);
      break;
    case TRAY_CTL_INFORMATION: traywin_Command(app, TRAY_CMD_INFORMATION); break;
    case TRAY_CTL_SAVE_LOG: traywin_Command(app, TRAY_CMD_SAVE_LOG); break;
    case TRAY_CTL_CLEAR_LOG:
      app.rows.clear();
      SendDlgItemMessageW(app.hStatus, TRAY_CTL_LOG_LIST, LVM_DELETEALLITEMS, 0, 0);
      break;
    case TRAY_CTL_SEND_PROPS:
    case TRAY_CTL_CHECK_IN:
    case TRAY_CTL_ENFORCE: Ask(traycmd_ServiceRequest(nControl)); break;
    case TRAY_CTL_START:
    case TRAY_CTL_STOP:
      // Start and stop do not wait for the agent, so both buttons go grey to keep a second press
      // out. The next refresh enables them again according to the state it finds.
      EnableWindow(GetDlgItem(app.hStatus, TRAY_CTL_START), FALSE);
      EnableWindow(GetDlgItem(app.hStatus, TRAY_CTL_STOP), FALSE);
      kst_ignore(nControl == TRAY_CTL_START ? trayagent_Start(app.szDir) : trayagent_Stop(),
                 "the next refresh shows the agent's state");
      break;
    default: break;
  }
}

bool traywin_Create(TrayWin& app, HINSTANCE inst, const std::string& dir) {
  // The settings, the list view's window class and the class icon have to be ready before
  // CreateWindowExW: that call runs WM_CREATE, which uses them to build the status window and
  // decide about the icon.
  app.szDir = dir;
  app.settings = traysettings_Read(dir);
  INITCOMMONCONTROLSEX icc{};
  icc.dwSize = sizeof icc;
  icc.dwICC = ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&icc);
  app.hClassIcon = traywres_Icon(AGENTRES_ICON_MAIN);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = MainProc;
  wc.hInstance = inst;
  wc.hIcon = app.hClassIcon;
  wc.lpszClassName = TRAY_MAIN_WINDOW_CLASS;
  // A false return can leave things half built. The caller runs traywin_Destroy in that case as
  // well, and its checks for null handles allow for it.
  if (!RegisterClassExW(&wc)) return false;
  // No title, no style, far off the screen, 1 by 1, never shown.
  if (!CreateWindowExW(0, TRAY_MAIN_WINDOW_CLASS, L"", WS_POPUP, 10000, 10000, 1, 1, nullptr, nullptr, inst, &app))
    return false;
  kst_ignore(ep_Create(TRAY_WINDOW_CLASS, &app.endpoint, PrtScope::User),
             "without it only the installer's close request is lost; the instance lock holds");
  // Subscribe before the first tick: only log lines are kept for a UI that connects later.
  AgentUIIsConnected();
  Ask(TRAY_MSG_LOGON);
  return true;
}

int traywin_Loop(TrayWin& app) {
  MSG m;
  BOOL r;
  while ((r = GetMessageW(&m, nullptr, 0, 0)) != 0) {
    if (r == -1) return 0;
    // Gives the modeless dialogs their Tab, Enter and Escape keys. A message taken here has
    // already been handled, so it must not be dispatched a second time.
    if (app.hStatus && IsDialogMessageW(app.hStatus, &m)) continue;
    // A copy: an offer answered by this very message closes and leaves the list.
    std::vector<HWND> offers = app.reboots;
    bool bDone = false;
    for (HWND d : offers)
      if (!bDone && IsWindow(d) && IsDialogMessageW(d, &m)) bDone = true;
    if (bDone) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return static_cast<int>(m.wParam);
}

void traywin_Destroy(TrayWin& app, HINSTANCE inst) {
  // hMain keeps its value after WM_DESTROY, so IsWindow tells whether the window is still there,
  // as when creation stopped halfway.
  if (app.hMain && IsWindow(app.hMain)) DestroyWindow(app.hMain);
  app.hMain = nullptr;
  // The brushes go after the windows that paint with them, and the class and its icon after the
  // main window, since a class cannot be unregistered while a window of it exists.
  if (app.hRunning) DeleteObject(app.hRunning);
  if (app.hStopped) DeleteObject(app.hStopped);
  app.hRunning = app.hStopped = nullptr;
  UnregisterClassW(TRAY_MAIN_WINDOW_CLASS, inst);
  if (app.hClassIcon) DestroyIcon(app.hClassIcon);
  app.hClassIcon = nullptr;
  app.endpoint.reset();
}
