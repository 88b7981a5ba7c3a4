// Windows backend of platform/eventlog.h: the system event log through RegisterEventSourceW
// and ReportEventW (the text is one insertion string, never a format), or a plain file by
// setting.
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/text.h"
#include "platform/eventlog.h"
#include "platform/win32/syscall_table.h"

namespace {

// Sends one event either to a text file, as a UTF-8 line, or to the Windows event log. The
// KST_EVENTLOG_FILE environment variable chooses the way on each call, and the narrow-string
// overload widens its arguments and joins the same path. Both ways return a KstStatus, with
// Windows errors translated by psys_StatusFromWin32.
WORD type_of(EventLogKind k) {
  switch (k) {
    case EventLogKind::kError: return EVENTLOG_ERROR_TYPE;
    case EventLogKind::kWarning: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

const char* kind_name(EventLogKind k) {
  switch (k) {
    case EventLogKind::kError: return "error";
    case EventLogKind::kWarning: return "warning";
    default: return "information";
  }
}

KstStatus write_file(const char* path, std::string_view source, EventLogKind kind, std::string_view text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_s(&utc, &now);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = stamp;
  line += ' ';
  line += source;
  line += ' ';
  line += kind_name(kind);
  line += ": ";
  line += text;
  // Control characters, line breaks included, become spaces, so a text of several lines stays one
  // record. The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would be
  // negative there and count as below 0x20.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Added after the loop, which would have turned it into a space.
  line += '\n';
  // Append-only access: the system puts each write at the end, so lines of several writers
  // stay whole.
  HANDLE h = psys_CreateFileW(psys_WidePath(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return psys_StatusFromWin32(::GetLastError());
  PHandle owner(reinterpret_cast<PHandle::Native>(h));
  DWORD done = 0;
  if (!psys_WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done))
    return psys_StatusFromWin32(::GetLastError());
  // A write that succeeds but takes fewer bytes than the line holds counts as a failure.
  return done == line.size() ? KST_OK : KST_E_FAIL;
}

}  // namespace

KstStatus eventlog_Write(std::wstring_view source, EventLogKind kind, std::wstring_view text) {
  if (source.empty()) return KST_E_INVALID_ARG;
  const char* file = std::getenv("KST_EVENTLOG_FILE");
  if (file && *file)
    return write_file(file, text_WideToUtf8(source), kind, text_WideToUtf8(text));
  // The API wants null-terminated strings, which a view does not promise, hence the copies; body
  // must live until ReportEventW returns.
  std::wstring src(source), body(text);
  HANDLE log = ::RegisterEventSourceW(nullptr, src.c_str());
  if (!log) return psys_StatusFromWin32(::GetLastError());
  LPCWSTR strings[1] = {body.c_str()};
  BOOL ok = ::ReportEventW(log, type_of(kind), 0, 0, nullptr, 1, 0, strings, nullptr);
  // Read before DeregisterEventSource, which may overwrite the error.
  DWORD e = ::GetLastError();
  ::DeregisterEventSource(log);
  return ok ? KST_OK : psys_StatusFromWin32(e);
}

KstStatus eventlog_Write(std::string_view source, EventLogKind kind, std::string_view text) {
  return eventlog_Write(std::wstring_view(text_Utf8ToWide(source)), kind,
                        std::wstring_view(text_Utf8ToWide(text)));
}
