/*
 * Checks the conversions against bytes written out by hand, so an error shared by both directions
 * can't cancel itself out. The code-page tests name their page, while the buffer and slot tests go
 * through the system code page, which follows the locale on POSIX and the ANSI code page on
 * Windows. For that reason the buffer test sets a locale before it converts.
 */
#include "libs/uaconv/uaconv.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

// Each case runs in both directions, so wide and bytes must be exact inverses; text that needs
// replacement characters doesn't fit here.
struct CpCase {
  uint32_t cp;
  std::wstring wide;
  std::string bytes;
};

TEST(UaConv, CodePagesRoundTrip) {
  const CpCase cases[] = {
      {UACONV_CP_1252, L"caf\u00e9", "caf\xe9"},
      {UACONV_CP_1252, L"\u20ac 5", "\x80 5"},  // the euro sign sits at 0x80 in 1252
      {UACONV_CP_932, L"\u65e5", "\x93\xfa"},
      {UACONV_CP_932, L"a\u65e5\u672cb", "a\x93\xfa\x96\x7b" "b"},
      {UACONV_CP_UTF8, L"\u00e9\U0001F600", "\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string a;
    std::wstring w;
    ASSERT_EQ(uaconv_WideToCodePage(c.cp, c.wide, &a), KST_OK) << c.cp;
    EXPECT_EQ(a, c.bytes) << c.cp;
    ASSERT_EQ(uaconv_CodePageToWide(c.cp, c.bytes, &w), KST_OK) << c.cp;
    EXPECT_EQ(w, c.wide) << c.cp;
  }
}

TEST(UaConv, BadCharactersAreReplacedNotDropped) {
  std::string a;
  ASSERT_EQ(uaconv_WideToCodePage(UACONV_CP_1252, L"x\u65e5y", &a), KST_OK);
  EXPECT_EQ(a, "x?y");
  std::wstring w;
  // 0x81 is unassigned in 1252; a lead byte at the end is a cut sequence in 932.
  ASSERT_EQ(uaconv_CodePageToWide(UACONV_CP_1252, "a\x81z", &w), KST_OK);
  EXPECT_EQ(w, L"a\uFFFDz");
  ASSERT_EQ(uaconv_CodePageToWide(UACONV_CP_932, "ab\x93", &w), KST_OK);
  EXPECT_EQ(w, L"ab\uFFFD");
  EXPECT_EQ(uaconv_WideToCodePage(1234, L"x", &a), KST_E_INVALID_ARG);
  // The string still held "x?y" from above, so this shows that a refused code page clears the
  // output.
  EXPECT_TRUE(a.empty());
}

TEST(UaConv, Utf16LeWithBom) {
  const std::wstring text = L"A\u00e9\u65e5\U0001F600";
  // The length is given because the literal contains NUL bytes: 2 for the mark, 2 for each of
  // three characters and 4 for the surrogate pair.
  const std::string bytes("\xff\xfe" "A\0\xe9\0\xe5\x65\x3d\xd8\x00\xde", 12);
  EXPECT_EQ(uaconv_WideToUtf16Bom(text), bytes);
  EXPECT_TRUE(uaconv_HasUtf16Bom(bytes));
  EXPECT_EQ(uaconv_Utf16ToWide(bytes), text);
  EXPECT_EQ(uaconv_Utf16ToWide(bytes.substr(2)), text);  // without the mark
  // An unpaired high surrogate and an odd last byte are replaced, the rest kept.
  EXPECT_EQ(uaconv_Utf16ToWide(std::string("\xff\xfe\x3d\xd8" "B\0" "C", 7)), L"\uFFFDB\uFFFD");
  // FE FF is the big-endian mark.
  EXPECT_FALSE(uaconv_HasUtf16Bom("\xfe\xff"));
}

TEST(UaConv, BufferFormsFollowTheRoomContract) {
  // This applies to the whole process and stays in force after the test.
  std::setlocale(LC_ALL, "C");  // the C locale counts as UTF-8
  EXPECT_TRUE(uaconv_SystemIsUtf8());
  char a[8];
  EXPECT_EQ(StandardUtoA(L"\u00e9t\u00e9", a, 8), 5);
  EXPECT_STREQ(a, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(StandardUtoA(L"\u00e9t\u00e9", nullptr, 0), 5);
  EXPECT_EQ(StandardUtoA(L"\u00e9t\u00e9", a, 5), KST_E_MORE_DATA);  // no room for the NUL
  EXPECT_STREQ(a, "");
  EXPECT_EQ(StandardUtoA(nullptr, a, 8), KST_E_INVALID_ARG);

  wchar_t w[4];
  // Three bytes become one wide character, and the x makes two.
  EXPECT_EQ(StandardAtoU("\xe6\x97\xa5x", w, 4), 2);
  EXPECT_EQ(std::wstring(w), L"\u65e5x");
  // Four characters and the terminator need room 5.
  EXPECT_EQ(StandardAtoU("abcd", w, 4), KST_E_MORE_DATA);
  EXPECT_EQ(StandardAtoU(std::string_view("\xc3\xa9")), L"\u00e9");
  EXPECT_EQ(StandardUtoA(std::wstring_view(L"\u00e9")), "\xc3\xa9");
}

TEST(UaConv, InitFillsEverySlot) {
  UAConvSlots slots;
  EXPECT_EQ(InitUAConv(nullptr), KST_E_INVALID_ARG);
  ASSERT_EQ(InitUAConv(&slots), KST_OK);
  ASSERT_NE(slots.pfnStandardUtoA, nullptr);
  ASSERT_NE(slots.pfnStandardAtoU, nullptr);
  char a[4];
  EXPECT_EQ(slots.pfnStandardUtoA(L"ok", a, 4), 2);
  EXPECT_STREQ(a, "ok");
}

}  // namespace
