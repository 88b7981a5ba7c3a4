// The C locale that log_FormatV formats under, for the length of one call on this thread
// (log_format_posix.cc, log_format_win32.cc).
#pragma once

class LogFormatLocale {
 public:
  LogFormatLocale();
  ~LogFormatLocale();
  LogFormatLocale(const LogFormatLocale&) = delete;
  LogFormatLocale& operator=(const LogFormatLocale&) = delete;

 private:
  void* old_ = nullptr;  // the thread's locale before, to put back
};
