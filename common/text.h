// Text helpers shared by every module: UTF-8 <-> wide conversion (wchar_t holds one code
// point on Linux), case-insensitive comparison for names, and bounded copies into the fixed
// buffers that the stored formats use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Invalid UTF-8 becomes U+FFFD; code points outside Unicode become U+FFFD in UTF-8.
std::wstring text_Utf8ToWide(std::string_view utf8);
std::string text_WideToUtf8(std::wstring_view wide);

// Simple case folding (ASCII and Latin-1, and what towupper knows) for names that compare
// without case: registry keys, profile sections and keys, file names in wildcard search.
wchar_t text_FoldChar(wchar_t c);
int text_CompareNoCase(std::wstring_view a, std::wstring_view b);
bool text_EqualNoCase(std::wstring_view a, std::wstring_view b);
std::wstring text_FoldCase(std::wstring_view s);
// The same for UTF-8 text (folds after decoding).
bool text_EqualNoCaseUtf8(std::string_view a, std::string_view b);

// Copies src into dst of room `room` characters (terminator included), cutting to fit.
// Returns the number of characters copied, not counting the terminator. room 0 writes nothing.
size_t text_CopyBounded(wchar_t* dst, size_t room, std::wstring_view src);
size_t text_CopyBounded(char* dst, size_t room, std::string_view src);

// Leading/trailing blanks (space, tab, CR, LF) removed.
std::wstring_view text_Trim(std::wstring_view s);
std::string_view text_Trim(std::string_view s);

// The run-time library's text-to-integer rule: optional blanks, optional sign, leading digits;
// no digits gives 0. Saturates at the 32-bit range.
int32_t text_ToInt(std::wstring_view s);

// A value fit for one log line: every control character (C0 but tab, DEL, C1, and the line
// and paragraph separators U+2028/U+2029) becomes "\xNN" or "\uNNNN", so text from outside
// can never end a line or forge another. Invalid UTF-8 bytes become "\xNN" too.
std::string text_EscapeControls(std::string_view utf8);
