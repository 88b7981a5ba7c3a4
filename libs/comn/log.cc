// The log files of the common library: HTML logs by path, the error log and the trace. One
// mutex guards every file and every setting below; each line is built whole and written with
// one unbuffered write to a file opened for appending, so lines of several threads (and of
// other processes writing the same file) never mix. Caps and rotation: docs/logs.md.
#include "libs/comn/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "platform/clock.h"

namespace {

// One open log file and the identity it had when opened: when the path names another file
// later (another process rotated or removed it), the file is opened again.
struct OpenLog {
  PFilePtr fp;
  uint64_t nDevice = 0;
  uint64_t nInode = 0;
};

struct LogState {
  std::mutex mu;
  std::map<std::string, std::string> headers;  // UTF-8 path -> UTF-8 header line
  std::map<std::string, OpenLog> files;        // UTF-8 path -> open file
  std::string htmlPath;                        // set_log_file
  std::string dir;                             // the error log's and trace's directory
  bool bDirChosen = false;
};

// Never destroyed, so that a log call made while the process ends still finds its state.
LogState& State() {
  static LogState* s = new LogState;
  return *s;
}

void CloseLog(OpenLog& f) { f = OpenLog{}; }

KstStatus OpenLogFile(const std::string& path, OpenLog& f) {
  KstStatus st = pfile_Open(path, PFILE_OPEN_APPEND, &f.fp);  // unbuffered: one write per line
  if (kst_failed(st)) return st;
  PFileIdentity id;
  if (pfile_Stat(path, &id) == KST_OK) {
    f.nDevice = id.nDevice;
    f.nInode = id.nInode;
  }
  return KST_OK;
}

// Cuts UTF-8 text to at most `n` bytes without splitting a character.
void CutUtf8(std::string& s, size_t n) {
  if (s.size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Appends `line` (without its line end) to the file at `path`, starting a new file with the
// registered header, rotating when the cap would be passed. Caller holds the mutex.
KstStatus AppendLocked(LogState& s, const std::string& path, std::string line) {
  const uint64_t cap = log_ParseMaxBytes(std::getenv("KST_LOG_MAX_BYTES"));
  OpenLog& f = s.files[path];
  PFileIdentity id;
  bool bExists = pfile_Stat(path, &id) == KST_OK;
  if (f.fp && (!bExists || id.nDevice != f.nDevice || id.nInode != f.nInode)) CloseLog(f);
  uint64_t size = bExists ? id.nSize : 0;
  line = text_EscapeControls(line);  // a value from outside can never end or forge a line
  line += '\n';
  if (size > 0 && size + line.size() > cap) {
    CloseLog(f);
    if (pfile_Move(path, path + ".1", true) != KST_OK) {
      // Without the old generation the file still must not grow past its cap: start afresh.
      PFilePtr t;
      kst_ignore(pfile_Open(path, PFILE_OPEN_TRUNCATE, &t), "the append below reports a file it cannot use");
    }
    size = 0;
  }
  if (!f.fp) {
    KstStatus st = OpenLogFile(path, f);
    if (kst_failed(st)) {
      s.files.erase(path);
      return st;
    }
  }
  std::string out;
  if (size == 0) {
    auto h = s.headers.find(path);
    if (h != s.headers.end()) out = h->second + '\n';
  }
  out += line;
  if (out.size() > cap) {  // a line too long even for a fresh file is cut to the cap
    CutUtf8(out, static_cast<size_t>(cap) - 1);
    out += '\n';
  }
  if (KstStatus st = pfile_Write(f.fp.get(), out.data(), out.size()); kst_failed(st)) {
    CloseLog(f);
    s.files.erase(path);
    return st;
  }
  return KST_OK;
}

bool ChooseDirLocked(LogState& s) {
  if (!s.bDirChosen) {
    std::string programDir;
    if (pfile_GetProgramDir(&programDir) != KST_OK) programDir = ".";
    s.dir = log_ChooseDirectory(std::getenv("KST_LOG_DIR"), programDir);
    kst_ignore(pfile_CreateDirs(s.dir), "the write that follows reports a directory it cannot use");  // a set KST_LOG_DIR may name a directory not made yet
    s.bDirChosen = true;
  }
  return !s.dir.empty();
}

// "YYYY-MM-DD hh:mm:ss", local time.
std::string TimeText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  char buf[40] = "0000-00-00 00:00:00";
  if (pclock_ToLocal(now, &tm)) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

// One entry per line: trailing line ends are dropped (the line gets its own); any inside are
// escaped where the line is written, like every other control character.
std::string OneLine(const std::wstring& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == L'\n' || text[end - 1] == L'\r')) --end;
  return text_WideToUtf8(text.substr(0, end));
}

std::string Prefix(const wchar_t* module, bool bThread) {
  std::string p = TimeText();
  if (bThread) p += " (" + std::to_string(pthr_CurrentId()) + ")";
  p += " [";
  p += text_WideToUtf8(module ? module : L"");
  p += "] ";
  return p;
}

KstStatus WriteDirLog(const char* fileName, std::string line, bool bTrace) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (bTrace) {
    const char* toStderr = std::getenv("KST_TRACE_STDERR");
    if (toStderr && toStderr[0] == '1' && toStderr[1] == 0) {
      std::string l = text_EscapeControls(line) + '\n';
      std::fwrite(l.data(), 1, l.size(), stderr);
    }
  }
  if (!ChooseDirLocked(s)) return KST_E_FAIL;
  return AppendLocked(s, s.dir + "/" + fileName, std::move(line));
}

}  // namespace

void set_log_file(const wchar_t* path) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.htmlPath = path ? text_WideToUtf8(path) : std::string();
}

void set_log_file_headerW(const wchar_t* path, const wchar_t* header) {
  if (!path) return;
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string p = text_WideToUtf8(path);
  if (header) {
    s.headers[p] = text_EscapeControls(OneLine(header));
  } else {
    s.headers.erase(p);
  }
}

int32_t log_fileW(const wchar_t* path, const wchar_t* /*module*/, const wchar_t* line) {
  if (!path || !*path || !line) return KST_E_INVALID_ARG;
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return AppendLocked(s, text_WideToUtf8(path), text_WideToUtf8(line));
}

int32_t log_errorVW(const wchar_t* module, const wchar_t* format, va_list args) {
  if (!format) return KST_E_INVALID_ARG;
  return WriteDirLog(LOG_ERROR_FILE, Prefix(module, false) + OneLine(log_FormatV(format, args)),
                     false);
}

int32_t log_errorW(const wchar_t* module, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  KstStatus st = log_errorVW(module, format, args);
  va_end(args);
  return st;
}

int32_t qrvmcomn_TracePrintfVW(const wchar_t* module, const wchar_t* format, va_list args) {
  if (!format) return KST_E_INVALID_ARG;
  return WriteDirLog(LOG_TRACE_FILE, Prefix(module, true) + OneLine(log_FormatV(format, args)),
                     true);
}

int32_t qrvmcomn_TracePrintfW(const wchar_t* module, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  KstStatus st = qrvmcomn_TracePrintfVW(module, format, args);
  va_end(args);
  return st;
}

KstStatus qrvmcomn_InitTracer() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!ChooseDirLocked(s)) return KST_E_FAIL;
  KstStatus result = KST_OK;
  for (const char* name : {LOG_ERROR_FILE, LOG_TRACE_FILE}) {
    std::string path = s.dir + "/" + name;
    OpenLog& f = s.files[path];
    if (f.fp) continue;
    KstStatus st = OpenLogFile(path, f);
    if (kst_failed(st)) {
      s.files.erase(path);
      if (result == KST_OK) result = st;
    }
  }
  return result;
}

std::string log_CurrentDirectory() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  ChooseDirLocked(s);
  return s.dir;
}

void end_log_info() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [path, f] : s.files) CloseLog(f);
  s.files.clear();
  s.bDirChosen = false;  // the next use chooses the directory again
  s.dir.clear();
}
