// The log list's rules, shared by the Qt and the Win32 tray: rows of date, time and message
// with the newest on top, emptied when a line arrives while it holds more than
// TRAY_LOG_MAX_LINES; one line per row; the saved form; the save dialog's filter pieces.
// The view keeps the rows it shows; these functions hold no state.
#pragma once
#include <string>
#include <utility>
#include <vector>

constexpr int TRAY_LOG_MAX_LINES = 2000;
constexpr int TRAY_LOG_TEXT_CHARS = 2000;   // a line's text as the channel delivers it
constexpr int TRAY_LOG_STAMP_CHARS = 100;   // the date or the time in the saved file

struct TrayLogRow {
  std::wstring szDate, szTime, szText;
};

// The agent ends some lines with a line break (the times it announces); a row and a saved
// line hold one line, so breaks are dropped at the end and become blanks inside. Everything
// else, percent signs included, stays as it came (the text is never used as a format).
std::wstring traylog_OneLine(std::wstring text);
// True when a list of nLines rows is emptied before the next line goes in.
inline bool traylog_EmptiesBeforeAdding(size_t nLines) { return nLines > size_t(TRAY_LOG_MAX_LINES); }
// Rows from the top: date, tab, time, tab, text, CR LF, in the system code page (date and time
// cut to TRAY_LOG_STAMP_CHARS, the text to TRAY_LOG_TEXT_CHARS characters first).
std::string traylog_FormatRows(const std::vector<TrayLogRow>& rows);
// String 104's pieces "Name|pattern|Name|pattern|" as (name, pattern) pairs, blanks trimmed;
// pairs with an empty half are left out.
std::vector<std::pair<std::wstring, std::wstring>> traylog_FilterPieces(const std::wstring& pieces);
