// The upload of event files: the collection of "tef" and "evt" files of AgentDB/Event into
// "Event" packages of the send queue, the event trigger that sends a program's event within
// seconds, and the recovery of half-handled files at start-up. Collections are serialised by
// the event lock; the trigger runs on the event trigger thread.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

constexpr int32_t EVT_FILES_PER_PACKAGE = 99;
// At most this many "Event" packages wait in the send queue at once: a flood of event files
// then never holds back the agent's other packages for long; the rest waits on disk for the
// next trigger pass or contact.
constexpr int32_t EVT_MAX_QUEUED_PACKAGES = 10;

// Collects waiting files ("tef" first) into packages of at most 99 files, appended to the
// send queue's tail. bTrigger: the first package is marked as the trigger's, and a non-zero
// per-trigger limit applies. KST_OK when the last package had files; KST_E_FAIL when no file
// was found or the last package stayed empty (earlier full packages are queued all the same).
KstStatus evt_QueueEventFiles(int32_t bTrigger);

// One look of the event trigger: 0 when there is nothing to do, KST_E_FAIL while it waits out
// its delay, else the collection's result (a collection that queued something starts a forced
// exchange that does not move the regular contact).
KstStatus evt_CheckTrigger();

// Start-up: a file marked sent whose deletion failed is deleted; any other file marked sent
// is unmarked, so that it is collected again.
KstStatus evt_RecoverEventFiles();

// "Sat Mar 09 15:30:05 2002": local time, English names, as the trigger's trace shows it.
std::wstring evt_FormatTriggerTime(int64_t t);
