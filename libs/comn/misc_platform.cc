// The platform list match: is "name:major:minor:sp" one of the entries of a list?
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "libs/comn/misc.h"

namespace {

// Empty parts are kept, so n separators give n + 1 parts and each field keeps its position: "6::0"
// gives "6", "" and "0". The parts are views into the caller's text, which must outlive them.
std::vector<std::wstring_view> Split(std::wstring_view s, std::wstring_view seps) {
  std::vector<std::wstring_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text closes the last part; testing it first keeps s[i] within bounds.
    if (i == s.size() || seps.find(s[i]) != std::wstring_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool AllDigits(std::wstring_view s) {
  if (s.empty()) return false;
  for (wchar_t c : s)
    if (c < L'0' || c > L'9') return false;
  return true;
}

// Keeps the last digit, so "00" becomes "0". Comparing the stripped digits as text gives equality
// by value with no overflow, however long the number.
std::wstring_view NoLeadingZeros(std::wstring_view s) {
  while (s.size() > 1 && s.front() == L'0') s.remove_prefix(1);
  return s;
}

bool FieldMatches(std::wstring_view want, std::wstring_view have) {
  want = text_Trim(want);
  have = text_Trim(have);
  if (want == L"*") return true;
  if (AllDigits(want) && AllDigits(have)) return NoLeadingZeros(want) == NoLeadingZeros(have);
  return text_EqualNoCase(want, have);
}

// Only the entry's own fields are walked, so "Linux:6" matches "Linux:6:1:0" after two
// comparisons.
bool EntryMatches(std::wstring_view entry, const std::vector<std::wstring_view>& platform) {
  std::vector<std::wstring_view> fields = Split(entry, L":");
  for (size_t i = 0; i < fields.size(); ++i) {
    // A field the platform text does not have matches only "*".
    std::wstring_view have = i < platform.size() ? platform[i] : std::wstring_view{};
    if (i >= platform.size() && text_Trim(fields[i]) != L"*") return false;
    if (i < platform.size() && !FieldMatches(fields[i], have)) return false;
  }
  return true;
}

int32_t Match(std::wstring_view platform, std::wstring_view list) {
  std::vector<std::wstring_view> have = Split(platform, L":");
  bool anyEntry = false;
  for (std::wstring_view entry : Split(list, L"|;")) {
    entry = text_Trim(entry);
    if (entry.empty()) continue;
    anyEntry = true;
    if (EntryMatches(entry, have)) return 0;
  }
  // A list such as " | ; " holds only blank entries and therefore counts as no restriction.
  return anyEntry ? 1 : 0;
}

}  // namespace

int32_t qrvmcomn_IsPlatformMatch(const wchar_t* platform, const wchar_t* list) {
  if (!platform) return KST_E_INVALID_ARG;
  return Match(platform, list ? std::wstring_view(list) : std::wstring_view{});
}

int32_t qrvmcomn_IsPlatformMatch(const char* platform, const char* list) {
  if (!platform) return KST_E_INVALID_ARG;
  // The converted texts last until Match returns, as long as its views need them.
  return Match(text_Utf8ToWide(platform), text_Utf8ToWide(list ? list : ""));
}
