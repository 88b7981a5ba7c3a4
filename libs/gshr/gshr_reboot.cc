/*
 * Turns the reboot messages of the channel into text and back: offers and withdrawals as wide
 * text, answers as 8-bit text. The parsers share two templates that serve both character widths,
 * SplitPair for the blank and ParseNumber for the digits. Numbers are read into 64 bits and
 * range-checked before they are narrowed, and the caller's outputs are written only once the whole
 * text is accepted.
 */
#include "libs/gshr/gshr_reboot.h"

#include <cstdio>
#include <cwchar>

namespace {

// Decimal digits, optionally after a minus sign, into a 64-bit value; false for anything else.
template <typename Char>
bool ParseNumber(std::basic_string_view<Char> s, bool bSigned, int64_t* out) {
  bool bNeg = false;
  if (bSigned && !s.empty() && s[0] == Char('-')) {
    bNeg = true;
    s.remove_prefix(1);
  }
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; callers check the
  // exact range.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (Char c : s) {
    if (c < Char('0') || c > Char('9')) return false;
    v = v * 10 + (c - Char('0'));
  }
  *out = bNeg ? -v : v;
  return true;
}

// "<a> <b>" split at its one blank.
template <typename Char>
bool SplitPair(std::basic_string_view<Char> s, std::basic_string_view<Char>* a,
               std::basic_string_view<Char>* b) {
  while (!s.empty() && s.back() == Char('\0')) s.remove_suffix(1);
  // Splits at the first blank; a second one stays in b, where ParseNumber rejects it, so "7 30 5"
  // fails.
  size_t sp = s.find(Char(' '));
  if (sp == s.npos) return false;
  *a = s.substr(0, sp);
  *b = s.substr(sp + 1);
  return true;
}

}  // namespace

std::wstring gshr_FormatRebootOffer(uint32_t nId, int32_t nSeconds) {
  // The longest text, "4294967295 -2147483648", has 22 characters and fits with its terminator.
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%u %d", unsigned(nId), int(nSeconds));
  return buf;
}

bool gshr_ParseRebootOffer(std::wstring_view text, uint32_t* pnId, int32_t* pnSeconds) {
  std::wstring_view a, b;
  int64_t id = 0, secs = 0;
  if (!SplitPair(text, &a, &b) || !ParseNumber(a, false, &id) || !ParseNumber(b, true, &secs))
    return false;
  if (id > UINT32_MAX || secs > INT32_MAX || secs < INT32_MIN) return false;
  *pnId = uint32_t(id);
  *pnSeconds = int32_t(secs);
  return true;
}

bool gshr_ParseRebootWithdrawn(std::wstring_view text, uint32_t* pnId) {
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  int64_t id = 0;
  if (!ParseNumber(text, false, &id) || id > UINT32_MAX) return false;
  *pnId = uint32_t(id);
  return true;
}

std::string gshr_FormatRebootAnswer(uint32_t nId, int nAnswer) {
  char buf[32];
  // Any nonzero answer is sent as 1, because gshr_ParseRebootAnswer refuses anything above that.
  std::snprintf(buf, sizeof buf, "%u %d", unsigned(nId), nAnswer ? 1 : 0);
  return buf;
}

bool gshr_ParseRebootAnswer(std::string_view data, uint32_t* pnId, int* pnAnswer) {
  std::string_view a, b;
  int64_t id = 0, answer = 0;
  if (!SplitPair(data, &a, &b) || !ParseNumber(a, false, &id) || !ParseNumber(b, false, &answer))
    return false;
  if (id > UINT32_MAX || answer > 1) return false;
  *pnId = uint32_t(id);
  *pnAnswer = int(answer);
  return true;
}
