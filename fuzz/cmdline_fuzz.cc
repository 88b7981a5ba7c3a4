// Splits arbitrary wide text as a command line, then checks that building a command line
// from the pieces and splitting it again gives the same pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes per character keep quotes, blanks and backslashes frequent; a third of the
  // inputs use whole wchar_t values so that every code unit is reached.
  std::wstring text;
  if (size > 0 && data[0] % 3 == 0) {
    for (size_t i = 1; i + sizeof(wchar_t) <= size; i += sizeof(wchar_t)) {
      wchar_t c;
      std::memcpy(&c, data + i, sizeof c);
      text += c;
    }
  } else {
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  }
  std::vector<std::wstring> args = pproc_SplitCommandLine(text);

  // Every argument after the program name must come back through quoting.
  for (size_t k = 1; k < args.size(); ++k) {
    std::vector<std::wstring> again = pproc_SplitCommandLine(L"p " + pproc_QuoteArgument(args[k]));
    if (again.size() != 2 || again[1] != args[k]) std::abort();
  }
  // The whole line: any program name the splitter gives can be written back.
  std::wstring line;
  if (pproc_BuildCommandLine(args, &line) != KST_OK) std::abort();
  if (pproc_SplitCommandLine(line) != args) std::abort();
  return 0;
}
