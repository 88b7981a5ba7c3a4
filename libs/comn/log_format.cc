// Formatting for the logs: printf-style wide formats into text, the log directory rule and the
// size cap setting. No file access beyond the directory test.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "libs/comn/log.h"
#include "libs/comn/log_format_locale.h"
#include "platform/file.h"

std::wstring log_FormatV(const wchar_t* format, va_list args) {
  if (!format) return {};
  LogFormatLocale scope;
  // vswprintf does not tell how much room it needs: it fails when the room is short, so grow.
  for (size_t room : {size_t{1024}, size_t{8192}, size_t{65536}}) {
    std::vector<wchar_t> buf(room);
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(buf.data(), room, format, copy);
    va_end(copy);
    // Some run-times (mingw's) give the length the text needs instead of failing: that is
    // no text either unless it fits.
    if (n >= 0 && static_cast<size_t>(n) < room) return std::wstring(buf.data(), static_cast<size_t>(n));
  }
  return std::wstring(format) + L" [unformattable]";
}

std::string log_ChooseDirectory(const char* setting, const std::string& programDir) {
  if (setting && *setting) return setting;
  std::string agentLog = programDir + "/AgentDB/Log";
  if (pfile_IsDirectory(agentLog)) return agentLog;
  return programDir;
}

uint64_t log_ParseMaxBytes(const char* setting) {
  if (!setting || !*setting) return LOG_DEFAULT_MAX_BYTES;
  char* end = nullptr;
  unsigned long long v = std::strtoull(setting, &end, 10);
  if (end == setting || *end != 0 || setting[0] == '-') return LOG_DEFAULT_MAX_BYTES;
  return v < LOG_MIN_MAX_BYTES ? LOG_MIN_MAX_BYTES : static_cast<uint64_t>(v);
}
