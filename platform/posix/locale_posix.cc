// POSIX backend of platform/locale.h.
#include <langinfo.h>

#include "platform/locale.h"

const char* plocale_CodesetName() {
  const char* cs = nl_langinfo(CODESET);
  return cs ? cs : "";
}
