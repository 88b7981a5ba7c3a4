// Tests of the command-line rules of platform/process.h (shared by every backend).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/process.h"

namespace {

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> args;
};

TEST(ProcessCmdline, SplitsByTheWindowsRules) {
  const SplitCase cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"prog  \t a\tb  ", {L"prog", L"a", L"b"}},
      {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
      {L"prog \"\" x", {L"prog", L"", L"x"}},
      {L"prog \"\"", {L"prog", L""}},
      {L"prog a\"b c\"d", {L"prog", L"ab cd"}},
      // backslashes: literal unless they stand before a quote
      {L"prog a\\b c\\\\d", {L"prog", L"a\\b", L"c\\\\d"}},
      {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},       // 2n + quote: n, toggle
      {L"prog a\\\"b c", {L"prog", L"a\"b", L"c"}},       // 2n+1 + quote: n, literal quote
      {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},         // 3 + quote
      {L"prog \"a\\\\\"", {L"prog", L"a\\"}},             // closing quote after 2 backslashes
      {L"prog c:\\dir\\ x", {L"prog", L"c:\\dir\\", L"x"}},
      // a run of quotes: "" inside quotes is one literal quote and ends the quoted section
      {L"prog \"a\"\"b c\"", {L"prog", L"a\"b", L"c"}},
      {L"exe \"two\"\"quotes next", {L"exe", L"two\"quotes", L"next"}},
      {L"prog \"\"\" x", {L"prog", L"\"", L"x"}},
      {L"prog \"\"\"\"", {L"prog", L"\""}},                  // 4 quotes: one quote, still quoted
      {L"prog \"\"\"\"\"\" x", {L"prog", L"\"\"", L"x"}},      // 6: two quotes, unquoted
      {L"prog \"a\"\"\"b c\"", {L"prog", L"a\"b c"}},          // 3 inside: one quote, still quoted
      {L"prog a\"\"b", {L"prog", L"ab"}},
      {L"prog \"a\\\"\"\" b", {L"prog", L"a\"\"", L"b"}},     // escaped quote, then "" closes
      // an unclosed quote runs to the end, blanks included
      {L"prog \"a b  ", {L"prog", L"a b  "}},
      {L"prog x\"", {L"prog", L"x"}},
      // the program name: no escapes; a leading quote runs to the next quote
      {L"\"C:\\Program Files\\p.exe\" -x", {L"C:\\Program Files\\p.exe", L"-x"}},
      {L"\"a b\"c d", {L"a b", L"c", L"d"}},
      {L"a\"b c\" d", {L"a\"b", L"c d"}},
      {L"c:\\dir\\\"x y", {L"c:\\dir\\\"x", L"y"}},
      {L"\"unclosed prog", {L"unclosed prog"}},
      {L"\"\" a", {L"", L"a"}},
      {L" a b", {L"", L"a", L"b"}},
      // text ends at NUL; newlines are not blanks
      {L"prog a\nb", {L"prog", L"a\nb"}},
      {L"", {}},
      {L" \t ", {L""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pproc_SplitCommandLine(c.line), c.args) << text_WideToUtf8(c.line);
  }
  EXPECT_EQ(pproc_SplitCommandLine(std::wstring(L"p a\0b", 5)), (std::vector<std::wstring>{L"p", L"a"}));
}

TEST(ProcessCmdline, QuotedArgumentsSplitBackTheSame) {
  const std::vector<std::wstring> args = {
      L"plain", L"", L"a b", L"\t", L"\"", L"\"\"", L"a\\", L"a\\\\", L"\\\"", L"a\\b\\\\c",
      L"ends in space ", L"x\"y z\\\"", L"\\\\server\\share\\dir\\", L"\x00e9\x4e2d \U0001F600"};
  for (const auto& a : args) {
    std::wstring line = L"prog " + pproc_QuoteArgument(a);
    EXPECT_EQ(pproc_SplitCommandLine(line), (std::vector<std::wstring>{L"prog", a})) << text_WideToUtf8(line);
  }
  std::vector<std::wstring> all = {L"C:\\Program Files\\prog"};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line;
  ASSERT_EQ(pproc_BuildCommandLine(all, &line), KST_OK);
  EXPECT_EQ(pproc_SplitCommandLine(line), all);
  // Plain arguments stay as they are, so built command lines stay readable.
  EXPECT_EQ(pproc_QuoteArgument(L"-x=1"), L"-x=1");
}

TEST(ProcessCmdline, ProgramNamesThatCannotBeWritten) {
  std::wstring line = L"junk";
  EXPECT_EQ(pproc_BuildCommandLine({L"a\"b c"}, &line), KST_E_INVALID_ARG);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(pproc_BuildCommandLine({L"\"ab"}, &line), KST_E_INVALID_ARG);
  for (std::vector<std::wstring> ok : {std::vector<std::wstring>{L"a\"b", L"x"},
                                       std::vector<std::wstring>{L"", L"x"}}) {
    ASSERT_EQ(pproc_BuildCommandLine(ok, &line), KST_OK);
    EXPECT_EQ(pproc_SplitCommandLine(line), ok) << text_WideToUtf8(line);
  }
}

}  // namespace
