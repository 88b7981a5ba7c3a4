// qvuaconv: text conversion between wide text and 8-bit code pages (the system code page,
// 1252, 932, UTF-8) and between wide text and UTF-16LE with byte-order mark.
// Every function may be called from any thread; none throws.
//
// The system code page is the charset of the program's locale (plocale_CodesetName, after the
// program's setlocale). A program that never set a locale runs in the C locale, whose charset
// ("ANSI_X3.4-1968") would turn every non-ASCII character into '?': that case is treated as
// UTF-8, the charset of every locale this system runs under. On Windows the system code page is
// the system's ANSI code page (GetACP), whatever the program's C locale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

// Code page numbers accepted by uaconv_WideToCodePage / uaconv_CodePageToWide.
constexpr uint32_t UACONV_CP_SYSTEM = 0;      // the system code page (see above)
constexpr uint32_t UACONV_CP_1252 = 1252;     // Western European
constexpr uint32_t UACONV_CP_932 = 932;       // Japanese (Shift-JIS family)
constexpr uint32_t UACONV_CP_UTF8 = 65001;

// Buffer forms, wide <-> system code page. `src` is NUL-terminated; `room` counts the
// destination's elements, terminator included. Result: the number of elements written, the
// terminator not counted. room 0 (dst may be null) writes nothing and gives the number of
// elements the text needs, terminator not counted. A room too small gives KST_E_MORE_DATA
// with dst[0] = 0; a null src gives KST_E_INVALID_ARG. Characters the code page cannot hold
// become '?'; invalid 8-bit sequences become U+FFFD.
int32_t StandardUtoA(const wchar_t* src, char* dst, int32_t room);
int32_t StandardAtoU(const char* src, wchar_t* dst, int32_t room);

// String forms of the same conversions.
std::string StandardUtoA(std::wstring_view src);
std::wstring StandardAtoU(std::string_view src);

// True when the system code page is UTF-8 (or treated as UTF-8, see above).
bool uaconv_SystemIsUtf8();

// Any of the code pages above. KST_E_INVALID_ARG for an unknown code page, KST_E_FAIL when the
// C library has no converter for it; *out is then empty. Replacement rules as above.
KstStatus uaconv_WideToCodePage(uint32_t codePage, std::wstring_view src, std::string* out);
KstStatus uaconv_CodePageToWide(uint32_t codePage, std::string_view src, std::wstring* out);

// UTF-16LE with byte-order mark: FF FE, then the text, code points above U+FFFF as surrogate
// pairs. Wide values that are not code points (surrogates, above U+10FFFF) become U+FFFD; where
// wchar_t has 16 bits (Windows) wide text is UTF-16 and only a surrogate without its other
// half is replaced.
std::string uaconv_WideToUtf16Bom(std::wstring_view src);
// True when the bytes begin with the UTF-16LE byte-order mark FF FE.
bool uaconv_HasUtf16Bom(std::string_view bytes);
// UTF-16LE bytes to wide text; a leading FF FE is skipped. Unpaired surrogates and an odd last
// byte become U+FFFD; a 16-bit wchar_t keeps a pair as its two halves.
std::wstring uaconv_Utf16ToWide(std::string_view bytes);

// The slots a program's Unicode layer asks this library to fill.
struct UAConvSlots {
  int32_t (*pfnStandardUtoA)(const wchar_t*, char*, int32_t) = nullptr;
  int32_t (*pfnStandardAtoU)(const char*, wchar_t*, int32_t) = nullptr;
};
// Fills every slot of *slots and gives KST_OK, or gives a failure and leaves *slots unchanged:
// KST_E_INVALID_ARG for a null pointer, KST_E_FAIL when the system code page has no converter.
KstStatus InitUAConv(UAConvSlots* slots);
