// Formatting for the logs: printf-style wide formats into text, the log directory rule and the
// size cap setting. No file access beyond the directory test.
#include <locale.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "libs/comn/log.h"
#include "platform/file.h"
#include "platform/locale.h"

namespace {

// A locale whose 8-bit charset is UTF-8, made once and kept for the process.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// In a program that never set a locale, glibc's wide formatting refuses every non-ASCII byte
// of an 8-bit %s argument; such text is UTF-8 here (see libs/uaconv), so format under a UTF-8
// locale for the length of the call, on this thread only.
class Utf8FormatScope {
 public:
  Utf8FormatScope() {
    const char* cs = plocale_CodesetName();
    if (cs && std::strcmp(cs, "ANSI_X3.4-1968") == 0 && Utf8Locale() != static_cast<locale_t>(0)) {
      old_ = uselocale(Utf8Locale());
    }
  }
  ~Utf8FormatScope() {
    if (old_ != static_cast<locale_t>(0)) uselocale(old_);
  }
  Utf8FormatScope(const Utf8FormatScope&) = delete;
  Utf8FormatScope& operator=(const Utf8FormatScope&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace

std::wstring log_FormatV(const wchar_t* format, va_list args) {
  if (!format) return {};
  Utf8FormatScope scope;
  // vswprintf does not tell how much room it needs: it fails when the room is short, so grow.
  for (size_t room : {size_t{1024}, size_t{8192}, size_t{65536}}) {
    std::vector<wchar_t> buf(room);
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(buf.data(), room, format, copy);
    va_end(copy);
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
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
