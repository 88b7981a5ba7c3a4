// The system event log: the journal, with the source name as SYSLOG_IDENTIFIER (the agent
// uses "QRVMAGENT32") and priority err, warning or info by kind. The text is stored as data:
// it is never read as a format. With the setting KST_EVENTLOG_FILE=<path> each event is
// appended to that file as one line instead (tests, machines without a journal):
//   <UTC time, YYYY-MM-DDTHH:MM:SSZ> <source> <error|warning|information>: <text>
// with control characters of the text (line breaks too) replaced by spaces, so that one
// event is one line. Any thread may call; events from several processes never interleave.
#pragma once
#include <string_view>

#include "common/status.h"

enum class EventLogKind { kError, kWarning, kInformation };

// KST_OK when the event was handed over; KST_E_INVALID_ARG for an empty source; a failure
// of the journal or the file otherwise (KST_E_FAIL, KST_E_ACCESS_DENIED, KST_E_NOT_FOUND).
KstStatus eventlog_Write(std::string_view source, EventLogKind kind, std::string_view text);
KstStatus eventlog_Write(std::wstring_view source, EventLogKind kind, std::wstring_view text);
