// Command-line splitting and quoting of platform/process.h. Pure text work with no system
// calls; a Windows backend can use the same rules or the system's own splitter.
#include "platform/process.h"

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> pproc_SplitCommandLine(std::wstring_view cmdline) {
  if (auto nul = cmdline.find(L'\0'); nul != std::wstring_view::npos) cmdline = cmdline.substr(0, nul);
  std::vector<std::wstring> args;
  size_t i = 0, n = cmdline.size();
  if (n == 0) return args;

  // The program name: no escapes, a leading quote runs to the next quote.
  std::wstring prog;
  if (cmdline[0] == L'"') {
    i = 1;
    while (i < n && cmdline[i] != L'"') prog += cmdline[i++];
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !is_blank(cmdline[i])) prog += cmdline[i++];
  }
  args.push_back(std::move(prog));

  for (;;) {
    while (i < n && is_blank(cmdline[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = cmdline[i];
      if (c == L'\\') {
        size_t b = 0;
        while (i < n && cmdline[i] == L'\\') { ++b; ++i; }
        if (i < n && cmdline[i] == L'"') {
          arg.append(b / 2, L'\\');
          if (b % 2 == 1) {
            arg += L'"';
            ++i;
          }
          // an even count leaves the quote for the next round, where it toggles
        } else {
          arg.append(b, L'\\');
        }
      } else if (c == L'"') {
        // A run of k quotes met in state q (1 inside quotes) gives (q + k) / 3 literal quotes and
        // leaves the text quoted only when (q + k) % 3 is 1: so "" inside quotes is one quote
        // and ends the quoted section.
        size_t k = 0;
        while (i < n && cmdline[i] == L'"') { ++k; ++i; }
        size_t t = (quoted ? 1 : 0) + k;
        arg.append(t / 3, L'"');
        quoted = t % 3 == 1;
      } else if (!quoted && is_blank(c)) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::wstring pproc_QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t i = 0, n = arg.size();
  while (i < n) {
    size_t b = 0;
    while (i < n && arg[i] == L'\\') { ++b; ++i; }
    if (i == n) {
      out.append(2 * b, L'\\');  // they stand before the closing quote
    } else if (arg[i] == L'"') {
      out.append(2 * b + 1, L'\\');
      out += L'"';
      ++i;
    } else {
      out.append(b, L'\\');
      out += arg[i++];
    }
  }
  out += L'"';
  return out;
}

KstStatus pproc_BuildCommandLine(const std::vector<std::wstring>& args, std::wstring* out) {
  out->clear();
  if (args.empty()) return KST_OK;
  const std::wstring& prog = args[0];
  bool needs_quotes = prog.empty() || prog.find_first_of(L" \t") != std::wstring::npos;
  bool has_quote = prog.find(L'"') != std::wstring::npos;
  if (prog.find(L'\0') != std::wstring::npos || (has_quote && (needs_quotes || prog[0] == L'"')))
    return KST_E_INVALID_ARG;
  std::wstring line = needs_quotes ? L"\"" + prog + L"\"" : prog;
  for (size_t k = 1; k < args.size(); ++k) {
    if (args[k].find(L'\0') != std::wstring::npos) return KST_E_INVALID_ARG;
    line += L' ';
    line += pproc_QuoteArgument(args[k]);
  }
  *out = std::move(line);
  return KST_OK;
}
