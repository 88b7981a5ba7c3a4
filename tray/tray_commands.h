// What the tray program does, apart from how it draws: its names, the commands 40001 to 40011,
// the status window's controls and which of them ask the agent to act, the buttons a running
// or a stopped agent allows, and what each message from the service asks of the program.
// Shared by the Qt and the Win32 tray; no state, no calls to the system.
#pragma once
#include <cstdint>
#include <string>

constexpr int TRAY_CMD_STATUS = 40001;
constexpr int TRAY_CMD_EXIT = 40007;
constexpr int TRAY_CMD_INFORMATION = 40008;
constexpr int TRAY_CMD_VERSION = 40009;
constexpr int TRAY_CMD_SAVE_LOG = 40011;
constexpr int TRAY_TICK_MS = 2000;
constexpr const char* TRAY_WINDOW_CLASS = "KSTAgent32Class";
constexpr const char* TRAY_MUTEX_NAME = "KSTAgent32Mutex";
constexpr uint32_t TRAY_TEXT_CHARS = 2000;  // the buffer a service message is taken into
constexpr uint32_t TRAY_MSG_LOGON = 10;     // sent once at start: a user logged on
constexpr int TRAY_TIP_CHARS = 63;

// The status window's controls (dialog 102).
constexpr int TRAY_CTL_CLOSE = 2, TRAY_CTL_INFORMATION = 3, TRAY_CTL_SEND_PROPS = 4, TRAY_CTL_START = 5,
              TRAY_CTL_CHECK_IN = 6, TRAY_CTL_STOP = 7, TRAY_CTL_ENFORCE = 8, TRAY_CTL_SAVE_LOG = 9,
              TRAY_CTL_CLEAR_LOG = 1021, TRAY_CTL_LOG_LIST = 1024, TRAY_CTL_STATUS_TEXT = 1025;
// Shown only after the Ctrl double click on the status text.
constexpr int TRAY_ADVANCED_CONTROLS[] = {TRAY_CTL_CLEAR_LOG, TRAY_CTL_START, TRAY_CTL_STOP};

// The message to the service that a button asks for (4: 6 send properties, 6: 7 check in,
// 8: 8 enforce); 0 for every other control.
uint32_t traycmd_ServiceRequest(int nControl);
// Whether a button is enabled: start only while the agent is stopped; the three requests and
// stop only while it runs; the rest always.
bool traycmd_ButtonEnabled(int nControl, bool bRunning);

enum class TrayMsgAction { None, AddLine, AddIcon, RemoveIcon, ShowRebootOffer, WithdrawRebootOffer };
struct TrayMsg {
  TrayMsgAction action = TrayMsgAction::None;
  uint32_t nOfferId = 0;   // for the reboot offers
  int32_t nSeconds = 0;    // the offer's count-down; < 0: none
};
// What a message from the service asks: 0 a log line; 2 add the icon unless it counts as
// shown; 3 remove it if it does; the reboot offer and its withdrawal (malformed ones are
// ignored); anything else is ignored.
TrayMsg traymsg_Decide(uint32_t nNumber, const std::wstring& text, bool bIconShown);

// The reboot offer's count-down: one tick a second; at 0 it answers "restart" (1). The answer
// is given once, unless the offer was withdrawn first.
struct TrayCountdown {
  uint32_t nId = 0;
  int32_t nRemaining = 0;
  bool bCounting = false;  // false: no count-down, the dialog waits for the user
  bool bDone = false;
};
constexpr int TRAY_REBOOT_TICK_MS = 1000;
TrayCountdown traycd_Start(uint32_t nId, int32_t nTimeout);
// One second passed: true when the count-down ran out now and the answer 1 is due.
bool traycd_Tick(TrayCountdown& c);
// Marks the offer answered or withdrawn; false when that happened before (no second answer).
bool traycd_Finish(TrayCountdown& c);
// Control 1002's text: "<n> seconds." while counting, else noCountdown (string 138).
std::wstring traycd_Text(const TrayCountdown& c, const std::wstring& noCountdown);
