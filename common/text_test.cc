/*
 * Checks the text helpers with literal inputs and expected results, some gathered in tables that
 * one loop walks. The tests share no fixture and need no set-up, so each can run alone. Non-ASCII
 * text is written as escapes, which keeps the results independent of the encoding the source file
 * is read in.
 */
#include "common/text.h"

#include <gtest/gtest.h>

TEST(Text, Utf8RoundTripKeepsNonAscii) {
  const std::wstring cases[] = {L"", L"plain", L"Gr\u00fc\u00dfe", L"\u65e5\u672c\u8a9e",
                                L"emoji \U0001F600"};
  for (const auto& w : cases) EXPECT_EQ(text_Utf8ToWide(text_WideToUtf8(w)), w);
  EXPECT_EQ(text_WideToUtf8(L"\u00e9"), "\xc3\xa9");
}

TEST(Text, InvalidUtf8BecomesReplacement) {
  // The literal is split because \xffb would be read as a single hex escape.
  EXPECT_EQ(text_Utf8ToWide("a\xff" "b"), L"a\uFFFDb");
  EXPECT_EQ(text_Utf8ToWide("\xc3"), L"\uFFFD");          // cut sequence
  // The lead byte is refused alone, and AF is then a stray continuation byte, hence two
  // replacements.
  EXPECT_EQ(text_Utf8ToWide("\xc0\xaf"), L"\uFFFD\uFFFD");  // over-long form of '/'
}

TEST(Text, CompareNoCase) {
  EXPECT_TRUE(text_EqualNoCase(L"Software\\Quorvane", L"SOFTWARE\\quorvane"));
  EXPECT_TRUE(text_EqualNoCase(L"\u00e9t\u00e9", L"\u00c9T\u00c9"));
  EXPECT_FALSE(text_EqualNoCase(L"abc", L"abd"));
  EXPECT_LT(text_CompareNoCase(L"abc", L"ABD"), 0);
  EXPECT_LT(text_CompareNoCase(L"ab", L"ABC"), 0);
  EXPECT_GT(text_CompareNoCase(L"b", L"A"), 0);
}

TEST(Text, CopyBoundedCutsAndTerminates) {
  wchar_t buf[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(text_CopyBounded(buf, 4, L"abcdef"), 3u);
  EXPECT_EQ(std::wstring(buf), L"abc");
  EXPECT_EQ(text_CopyBounded(buf, 0, L"abc"), 0u);
  // Still the 'a' of the first copy: room 0 must not even write a terminator.
  EXPECT_EQ(buf[0], L'a');
}

TEST(Text, ToIntFollowsRuntimeRule) {
  struct { const wchar_t* in; int32_t out; } cases[] = {
      {L"NULL", 0}, {L"12abc", 12}, {L"-5", -5}, {L"  +7", 7}, {L"", 0},
      {L"99999999999", INT32_MAX}, {L"-99999999999", INT32_MIN}, {L"- 5", 0}};
  for (auto& c : cases) EXPECT_EQ(text_ToInt(c.in), c.out) << c.in;
}

TEST(Text, FoldingBeyondLatin1DoesNotDependOnTheProcessLocale) {
  // Greek and Cyrillic fold the same whatever setlocale said (the C locale folds nothing).
  EXPECT_TRUE(text_EqualNoCase(L"\u03b1\u03b2", L"\u0391\u0392"));
  EXPECT_TRUE(text_EqualNoCase(L"\u0436", L"\u0416"));
}

TEST(Text, EscapeControlsLeavesNoWayToEndALine) {
  // The fields are std::string so that the input ending in a NUL keeps its whole length; a plain C
  // string would stop short of it.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, tab\tand \xc3\xa9", "plain text, tab\tand \xc3\xa9"},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"esc\x1b[2J del\x7f nul" + std::string(1, '\0'), "esc\\x1b[2J del\\x7f nul\\x00"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"bad \xff\xc3 \xe2\x80", "bad \\xff\\xc3 \\xe2\\x80"},
      {"overlong \xc0\x8a surrogate \xed\xa0\x80", "overlong \\xc0\\x8a surrogate \\xed\\xa0\\x80"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_EscapeControls(c.in), c.out) << c.in;
}
