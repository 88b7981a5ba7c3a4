/*
 * Turns control and message numbers into decisions and leaves acting on them to the caller. For a
 * reboot offer, traymsg_Decide yields the id and seconds that traycd_Start takes; traycd_Tick then
 * reports when time is up, and traycd_Finish lets only one answer or withdrawal through.
 */
#include "tray/tray_commands.h"

#include "libs/gshr/gshr_reboot.h"

uint32_t traycmd_ServiceRequest(int nControl) {
  switch (nControl) {
    case TRAY_CTL_SEND_PROPS: return 6;
    case TRAY_CTL_CHECK_IN: return 7;
    case TRAY_CTL_ENFORCE: return 8;
  }
  return 0;
}

bool traycmd_ButtonEnabled(int nControl, bool bRunning) {
  switch (nControl) {
    case TRAY_CTL_START: return !bRunning;
    case TRAY_CTL_SEND_PROPS: case TRAY_CTL_CHECK_IN: case TRAY_CTL_STOP: case TRAY_CTL_ENFORCE: return bRunning;
  }
  return true;
}

// Go by action first: the id and seconds mean something only with the reboot actions.
TrayMsg traymsg_Decide(uint32_t nNumber, const std::wstring& text, bool bIconShown) {
  TrayMsg m;
  switch (nNumber) {
    case 0:
      m.action = TrayMsgAction::AddLine;
      break;
    case 2:
      if (!bIconShown) m.action = TrayMsgAction::AddIcon;
      break;
    case 3:
      if (bIconShown) m.action = TrayMsgAction::RemoveIcon;
      break;
    case GSHR_UI_REBOOT_OFFER:
      if (gshr_ParseRebootOffer(text, &m.nOfferId, &m.nSeconds)) m.action = TrayMsgAction::ShowRebootOffer;
      break;
    case GSHR_UI_REBOOT_WITHDRAWN:
      if (gshr_ParseRebootWithdrawn(text, &m.nOfferId)) m.action = TrayMsgAction::WithdrawRebootOffer;
      break;
    default:
      break;
  }
  return m;
}

TrayCountdown traycd_Start(uint32_t nId, int32_t nTimeout) {
  TrayCountdown c;
  c.nId = nId;
  c.nRemaining = nTimeout;
  c.bCounting = nTimeout >= 0;
  return c;
}

bool traycd_Tick(TrayCountdown& c) {
  if (!c.bCounting || c.bDone) return false;
  --c.nRemaining;
  // A start of 3 is due on the third tick. A start of 0 reaches -1 on the first, hence <= and not
  // ==. It stays due until traycd_Finish sets bDone.
  return c.nRemaining <= 0;
}

bool traycd_Finish(TrayCountdown& c) {
  if (c.bDone) return false;
  c.bDone = true;
  return true;
}

std::wstring traycd_Text(const TrayCountdown& c, const std::wstring& noCountdown) {
  if (!c.bCounting) return noCountdown;
  return std::to_wstring(c.nRemaining) + L" seconds.";
}
