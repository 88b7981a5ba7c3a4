/*
 * Converts text between UTF-8 and wide characters, folds names for comparison without case, and
 * trims, copies, parses and escapes strings. The comparisons rest on text_FoldChar, which maps one
 * character to one character, so folding never changes a length. Malformed input is not reported
 * to the caller: the converters put U+FFFD in its place, the escaper writes the offending byte in
 * hex, and both carry on behind it. Apart from a locale made once for folding, no state lasts
 * between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

std::wstring text_Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // A sequence cut off by the end of the text costs only its lead byte; the bytes after it are
    // then looked at on their own, so E2 80 at the end gives two U+FFFD.
    if (i + len > s.size()) { out.push_back(0xFFFD); ++i; continue; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, below the 0x80 for two bytes, so an over-long spelling of an ASCII
    // character is refused.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {  // UTF-16 (Windows): a surrogate pair
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten, 0x200,
      // give 0xDE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string text_WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(w[i]);
    if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() &&
        static_cast<uint32_t>(w[i + 1]) >= 0xDC00 && static_cast<uint32_t>(w[i + 1]) < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00);
      ++i;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

wchar_t text_FoldChar(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  // Latin-1 lower-case letters (not the division sign, not y-diaeresis which has no upper form
  // in Latin-1); beyond that, whatever the C library knows.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 32);
  if (c < 0x100) return c;
#if defined(_WIN32)
  // The Windows registry folds names itself; elsewhere the run-time's table suffices.
  return static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
#else
  // A fixed locale, never the process's: two processes (one of which may have called
  // setlocale) must fold names the same way, or one could create a duplicate key.
  static const locale_t fold_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale, characters from U+0100 up are left as they are, so only ASCII and Latin-1
  // letters still match across case.
  if (fold_locale == static_cast<locale_t>(0)) return c;
  return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), fold_locale));
#endif
}

int text_CompareNoCase(std::wstring_view a, std::wstring_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Both sides fold to upper case before the order is decided, so '_' (0x5F) sorts after every
    // ASCII letter, not between the two cases.
    wchar_t x = text_FoldChar(a[i]), y = text_FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool text_EqualNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && text_CompareNoCase(a, b) == 0;
}

std::wstring text_FoldCase(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = text_FoldChar(c);
  return out;
}

bool text_EqualNoCaseUtf8(std::string_view a, std::string_view b) {
  return text_EqualNoCase(text_Utf8ToWide(a), text_Utf8ToWide(b));
}

template <typename C>
static size_t copy_bounded(C* dst, size_t room, std::basic_string_view<C> src) {
  if (room == 0 || dst == nullptr) return 0;
  size_t n = std::min(room - 1, src.size());
  std::copy_n(src.data(), n, dst);
  dst[n] = 0;
  return n;
}

size_t text_CopyBounded(wchar_t* dst, size_t room, std::wstring_view src) {
  return copy_bounded(dst, room, src);
}
size_t text_CopyBounded(char* dst, size_t room, std::string_view src) {
  return copy_bounded(dst, room, src);
}

template <typename C>
static std::basic_string_view<C> trim(std::basic_string_view<C> s) {
  auto blank = [](C c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  // The result is a view into the caller's text and is valid only as long as that is; all-blank
  // text gives an empty view.
  return s.substr(b, e - b);
}

std::wstring_view text_Trim(std::wstring_view s) { return trim(s); }
std::string_view text_Trim(std::string_view s) { return trim(s); }

int32_t text_ToInt(std::wstring_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == L' ' || s[i] == L'\t' || s[i] == L'\n' || s[i] == L'\r' ||
                          s[i] == L'\v' || s[i] == L'\f'))
    ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) neg = s[i++] == L'-';
  int64_t v = 0;
  while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') {
    v = v * 10 + (s[i++] - L'0');
    // Holding v at 2147483648, one past INT32_MAX, keeps the 64-bit sum from overflowing however
    // many digits follow, and still lets -2147483648 come out exact.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

std::string text_EscapeControls(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto byteEscape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) byteEscape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed sequence, 0 when it is not one.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) n = 0;
    uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) {
        n = 0;
        break;
      }
      cp = (cp << 6) | (t & 0x3F);
    }
    // The lead byte and continuation bits alone let E0 80 8A (over-long) and ED A0 80 (a
    // surrogate) through, so the decoded value decides. Two-byte forms need no such test, as C0
    // and C1 are not accepted as lead bytes above.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) n = 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) n = 0;
    if (n == 0) {
      byteEscape(c);
      ++i;
      continue;
    }
    // C1 controls and the two separators are well-formed UTF-8, so they can be told only by their
    // decoded value: C2 85 is U+0085.
    if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      // Values here go no higher than 0x2029, so backslash, u, four digits and the terminator take
      // seven of the eight places.
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(cp));
      out += u;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}
