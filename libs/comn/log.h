// The common library's logs: the HTML log of a program (set_log_file, log_fileW with the header
// registered by set_log_file_headerW), the error log (log_errorW) and the trace
// (qrvmcomn_TracePrintfW). Every call may come from any thread; writes are serialised inside.
// Formats are printf-style wide formats (%ls for wide text arguments, %s for 8-bit text, as
// swprintf). A line given to log_fileW is written as it stands, never used as a format.
// Failures of these calls are reported but callers are not required to look at them.
#pragma once
#include <cstdarg>

#include "common/status.h"

// Names the program's HTML log file (wide path). Until it is called log_fileW of any other
// path still works; the header is registered per path.
void set_log_file(const wchar_t* path);
// Registers the header line that a new (missing or empty) log file at `path` gets first.
void set_log_file_headerW(const wchar_t* path, const wchar_t* header);
// Appends `line` (and a line end) to the log file at `path`; a new file gets the registered
// header first. The file is capped: see docs/logs.md for the limit and the rotation.
KstStatus log_fileW(const wchar_t* path, const wchar_t* module, const wchar_t* line);

// The error log: one line with a time stamp, the module and the formatted text.
KstStatus log_errorW(const wchar_t* module, const wchar_t* format, ...);
KstStatus log_errorVW(const wchar_t* module, const wchar_t* format, va_list args);

// The trace (the role of the trace object's AVIPrintfW): one line with a time stamp, the
// thread, the module and the formatted text.
KstStatus qrvmcomn_TracePrintfW(const wchar_t* module, const wchar_t* format, ...);
KstStatus qrvmcomn_TracePrintfVW(const wchar_t* module, const wchar_t* format, va_list args);

// Opens the trace and error log (their directory: see docs/logs.md); idempotent.
KstStatus qrvmcomn_InitTracer();
// Flushes and closes the log files at shut-down; later calls reopen them.
void end_log_info();
