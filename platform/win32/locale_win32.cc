// Windows backend of platform/locale.h: the system code page (GetACP) by the name the text
// conversions know it by: "UTF-8" for 65001, else "CP" and its number ("CP1252").
#include <windows.h>

#include <cstdio>

#include "platform/locale.h"

const char* plocale_CodesetName() {
  // The code page is fixed for the life of the process, so the name is made once.
  static const char* const name = [] {
    static char buf[16];
    const UINT cp = ::GetACP();
    if (cp == CP_UTF8) return "UTF-8";
    std::snprintf(buf, sizeof buf, "CP%u", cp);
    return static_cast<const char*>(buf);
  }();
  return name;
}
