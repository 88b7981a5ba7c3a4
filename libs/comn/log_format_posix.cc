// The formatting locale on POSIX: glibc reads 8-bit %s arguments of a wide format by the
// thread's locale.
#include <locale.h>

#include <cstring>

#include "libs/comn/log_format_locale.h"
#include "platform/locale.h"

namespace {

// A locale whose 8-bit charset is UTF-8, made once and kept for the process.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// In a program that never set a locale, glibc's wide formatting refuses every non-ASCII byte
// of an 8-bit %s argument; such text is UTF-8 here (see libs/uaconv), so format under a UTF-8
// locale for the length of the call, on this thread only.
LogFormatLocale::LogFormatLocale() {
  const char* cs = plocale_CodesetName();
  if (cs && std::strcmp(cs, "ANSI_X3.4-1968") == 0 && Utf8Locale() != static_cast<locale_t>(0))
    old_ = uselocale(Utf8Locale());
}

LogFormatLocale::~LogFormatLocale() {
  if (old_) uselocale(static_cast<locale_t>(old_));
}
