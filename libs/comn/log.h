// The common library's logs: the HTML log of a program (set_log_file, log_fileW with the header
// registered by set_log_file_headerW), the error log (log_errorW) and the trace
// (qrvmcomn_TracePrintfW). Every call may come from any thread; writes are serialised inside.
// Formats are printf-style wide formats (%ls for wide text arguments, %s for 8-bit text, as
// swprintf). A line given to log_fileW is written as it stands, never used as a format.
// Failures of these calls are reported but callers are not required to look at them: a log
// line that cannot be written has nowhere better to go, so these return a plain int32_t status.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "common/status.h"

// Names the program's HTML log file (wide path). Until it is called log_fileW of any other
// path still works; the header is registered per path.
void set_log_file(const wchar_t* path);
// Registers the header line that a new (missing or empty) log file at `path` gets first.
void set_log_file_headerW(const wchar_t* path, const wchar_t* header);
// Appends `line` (and a line end) to the log file at `path`; a new file gets the registered
// header first. The file is capped: see docs/logs.md for the limit and the rotation.
int32_t log_fileW(const wchar_t* path, const wchar_t* module, const wchar_t* line);

// The error log: one line with a time stamp, the module and the formatted text.
int32_t log_errorW(const wchar_t* module, const wchar_t* format, ...);
int32_t log_errorVW(const wchar_t* module, const wchar_t* format, va_list args);

// The trace (the role of the trace object's AVIPrintfW): one line with a time stamp, the
// thread, the module and the formatted text.
int32_t qrvmcomn_TracePrintfW(const wchar_t* module, const wchar_t* format, ...);
int32_t qrvmcomn_TracePrintfVW(const wchar_t* module, const wchar_t* format, va_list args);

// Opens the trace and error log (their directory: see docs/logs.md); idempotent.
KstStatus qrvmcomn_InitTracer();
// Flushes and closes the log files at shut-down; later calls reopen them.
void end_log_info();

// ---- Settings, file names and the pieces above, for tests and for the service --------------
// The error log and the trace are the files LOG_ERROR_FILE and LOG_TRACE_FILE in the log
// directory; every log file, the HTML logs included, is capped (docs/logs.md).
constexpr const char* LOG_ERROR_FILE = "error.log";
constexpr const char* LOG_TRACE_FILE = "trace.log";
constexpr uint64_t LOG_DEFAULT_MAX_BYTES = 5u * 1024u * 1024u;
constexpr uint64_t LOG_MIN_MAX_BYTES = 256;

// The log directory: `setting` (KST_LOG_DIR) when it is set and not empty; else
// programDir + "/AgentDB/Log" when that is a directory; else programDir.
std::string log_ChooseDirectory(const char* setting, const std::string& programDir);
// The directory the error log and the trace use now (chosen at their first use after start or
// after end_log_info); empty when none could be chosen.
std::string log_CurrentDirectory();
// The cap from the text of KST_LOG_MAX_BYTES: a decimal byte count; unset, empty or not a
// number gives LOG_DEFAULT_MAX_BYTES, a smaller value than LOG_MIN_MAX_BYTES gives that.
uint64_t log_ParseMaxBytes(const char* setting);
// Formats as the log calls do (swprintf rules). A program that never set a locale formats
// 8-bit %s arguments as UTF-8. A format that cannot be formatted (an argument that is not
// text of the locale, or more than 65,535 characters of output) gives the format text itself
// followed by " [unformattable]", so nothing is lost and nothing is read as a format twice.
std::wstring log_FormatV(const wchar_t* format, va_list args);
