// The agent's published status: a small key=value file "kstsvc.status" in the runtime
// directory that kstctl reads (keys in docs/service.md), and in service mode the same in
// words as the service manager's status text. Written at start, again by the main loop thread
// whenever a value changed (never flushed to disk: it is rebuilt at every start), and removed
// at the end of the run. The contact record (time, result, failures in a row) is set by the
// end of each exchange, on the pipe's thread.
#pragma once
#include <cstdint>
#include <string>

std::string agentstatus_Path();
void agentstatus_Publish();
void agentstatus_PublishIfChanged();
void agentstatus_Remove();

// An exchange ended with the pipe's result code (a negative code is a failed contact).
void agentstatus_NoteContact(int32_t code);
// The words for an exchange's result code: "ok", or what failed.
const char* agentstatus_ResultText(int32_t code);
// The service manager's status text, as "running; last contact 12:03:11 ok; next 12:18:40".
std::string agentstatus_NotifyText();
