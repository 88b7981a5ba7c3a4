// The reboot offer: the service asks the tray programs to show it (libs/gshr/gshr_reboot.h),
// takes the first answer to its offer, and on "restart now" (or a count-down that ran out)
// starts the cleanup program "kstcleanup /r" from the agent directory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"

// Seconds the service waits beyond the offer's count-down for the tray's answer; then the time
// has run out.
constexpr int32_t DEPLOY_REBOOT_GRACE_SECONDS = 2;

// Offers the reboot that the product's installer asked for and waits, on the calling thread
// (a watcher's), for the answer, the end of the count-down or the service's stop. Agent.ini
// [Agent] "ShowRebootUI" 0, or no tray program connected: no offer, no restart.
void deploy_OfferReboot(const std::wstring& softwareId);

// A tray's answer (message 13, data "<id> <0|1>"). Answers to ids that no offer waits for, and
// malformed data, are ignored. True when an offer took it.
bool deploy_OnRebootAnswer(const char* data, uint32_t size);

// Who may answer an offer: root, the service's own account and the user of the local console
// or graphical session (the desktop user whose tray shows it), never another account.
bool deploy_MayAnswerReboot(uint32_t senderUid, uint32_t ownUid, std::optional<uint32_t> consoleUid);

// Starts "<agent dir>/kstcleanup /r" in a session of its own; KST_E_FAIL when it did not start.
KstStatus deploy_StartCleanup();
