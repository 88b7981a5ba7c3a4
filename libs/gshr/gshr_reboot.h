// The reboot offer over the channel: the service cannot show a window on the user's desktop,
// so it asks every connected tray program to show the offer and takes the first answer.
//   service -> UI, GSHR_UI_REBOOT_OFFER:     wide text "<id> <seconds>" (seconds < 0: no
//                                             count-down, the dialog waits for the user)
//   service -> UI, GSHR_UI_REBOOT_WITHDRAWN: wide text "<id>": another UI answered, or the
//                                             service gave up; the dialog closes unanswered
//   UI -> service, GSHR_SVC_REBOOT_ANSWER:   8-bit text "<id> <answer>", answer 1 restart now
//                                             (also when the count-down ran out), 0 not now
// The id is the service's own number for one offer, so a late answer to an older offer is
// told apart. Any account may answer (the tray runs as the desktop user).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t GSHR_UI_REBOOT_WITHDRAWN = 1;
constexpr uint32_t GSHR_UI_REBOOT_OFFER = 4;
constexpr uint32_t GSHR_SVC_REBOOT_ANSWER = 13;

std::wstring gshr_FormatRebootOffer(uint32_t nId, int32_t nSeconds);
// False for text that is not "<id> <seconds>" (decimal, seconds may be negative).
bool gshr_ParseRebootOffer(std::wstring_view text, uint32_t* pnId, int32_t* pnSeconds);
// False for text that is not one decimal id.
bool gshr_ParseRebootWithdrawn(std::wstring_view text, uint32_t* pnId);
std::string gshr_FormatRebootAnswer(uint32_t nId, int nAnswer);
// False for data that is not "<id> <0|1>".
bool gshr_ParseRebootAnswer(std::string_view data, uint32_t* pnId, int* pnAnswer);
