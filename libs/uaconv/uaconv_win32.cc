// The code-page conversions of uaconv.h through the Windows code-page functions (UTF-8 by
// hand, as on every system). The system code page is the ANSI code page. The results follow
// the same rules as iconv's on Linux: a character the code page cannot hold becomes '?'
// (never a best-fit look-alike), a byte sequence that is no character becomes U+FFFD and the
// rest of the text is kept.
#include <windows.h>

#include <string>

#include "common/text.h"
#include "libs/uaconv/uaconv.h"
#include "libs/uaconv/uaconv_backend.h"

namespace {

// The Windows code page of one of ours; 0 for one this library does not offer.
UINT WindowsCodePage(uint32_t codePage) {
  switch (codePage) {
    case UACONV_CP_SYSTEM: return GetACP();
    case UACONV_CP_1252: return 1252;
    case UACONV_CP_932: return 932;
    case UACONV_CP_UTF8: return CP_UTF8;
    default: return 0;
  }
}

// Windows gives the five bytes that 1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) as
// the C1 controls of the same number, and takes those controls back; no assigned byte of 1252
// stands for a C1 control, so one in either direction is a character the code page lacks.
bool IsC1(wchar_t c) { return c >= 0x80 && c <= 0x9F; }

// One character's bytes in cp, or false when cp has none for it.
bool EncodeOne(UINT cp, const wchar_t* w, int units, std::string* out) {
  if (cp == 1252 && IsC1(w[0])) return false;
  char buf[8];
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, units, buf, sizeof buf, "?", &usedDefault);
  if (n <= 0 || usedDefault) return false;
  out->append(buf, static_cast<size_t>(n));
  return true;
}

// The wide text of bytes [p, p + n) in cp, or false when they are not one valid sequence.
bool DecodeSome(UINT cp, const char* p, int n, std::wstring* out) {
  int need = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, p, n, nullptr, 0);
  if (need <= 0) return false;
  std::wstring w(static_cast<size_t>(need), L'\0');
  if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, p, n, w.data(), need) != need) return false;
  if (cp == 1252)
    for (wchar_t c : w)
      if (IsC1(c)) return false;
  out->append(w);
  return true;
}

}  // namespace

bool uaconv_SystemIsUtf8() { return GetACP() == CP_UTF8; }

bool uaconv_SystemConverterReady() { return IsValidCodePage(GetACP()) != 0; }

KstStatus uaconv_WideToCodePage(uint32_t codePage, std::wstring_view src, std::string* out) {
  out->clear();
  UINT cp = WindowsCodePage(codePage);
  if (!cp) return KST_E_INVALID_ARG;
  if (cp == CP_UTF8) {
    *out = text_WideToUtf8(src);
    return KST_OK;
  }
  if (!IsValidCodePage(cp)) return KST_E_FAIL;
  // Character by character, so that each one the code page lacks becomes one '?'.
  for (size_t i = 0; i < src.size(); ++i) {
    int units = 1;
    if (src[i] >= 0xD800 && src[i] <= 0xDBFF && i + 1 < src.size() && src[i + 1] >= 0xDC00 &&
        src[i + 1] <= 0xDFFF)
      units = 2;
    if (!EncodeOne(cp, src.data() + i, units, out)) out->push_back('?');
    i += static_cast<size_t>(units - 1);
  }
  return KST_OK;
}

KstStatus uaconv_CodePageToWide(uint32_t codePage, std::string_view src, std::wstring* out) {
  out->clear();
  UINT cp = WindowsCodePage(codePage);
  if (!cp) return KST_E_INVALID_ARG;
  if (cp == CP_UTF8) {
    *out = text_Utf8ToWide(src);
    return KST_OK;
  }
  if (!IsValidCodePage(cp)) return KST_E_FAIL;
  if (src.empty()) return KST_OK;
  // The whole text at once when it is all valid, the usual case.
  if (src.size() < 0x7fffffff && DecodeSome(cp, src.data(), static_cast<int>(src.size()), out))
    return KST_OK;
  out->clear();
  // Otherwise one character at a time (one or two bytes by the code page's lead bytes); a
  // sequence that is no character gives U+FFFD and the next byte starts afresh.
  for (size_t i = 0; i < src.size();) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    int len = IsDBCSLeadByteEx(cp, b) ? 2 : 1;
    if (i + static_cast<size_t>(len) <= src.size() && DecodeSome(cp, src.data() + i, len, out)) {
      i += static_cast<size_t>(len);
    } else {
      out->push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
    }
  }
  return KST_OK;
}
