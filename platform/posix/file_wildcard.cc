// The Windows wildcard rule of directory searches, shared by every backend: each filters the
// names it lists itself, so the rule is the same everywhere (no short names matched).
#include "common/text.h"
#include "platform/file.h"

namespace {

// '*' and '?' only, characters compared after case folding; backtracks to the last '*'.
bool match_plain(std::wstring_view p, std::wstring_view n) {
  size_t pi = 0, ni = 0, star = std::wstring_view::npos, starNi = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      starNi = ni;
    } else if (pi < p.size() && (p[pi] == L'?' || text_FoldChar(p[pi]) == text_FoldChar(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      ni = ++starNi;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == L'*') ++pi;
  return pi == p.size();
}

}  // namespace

bool pfile_MatchWildcard(std::wstring_view pattern, std::wstring_view name) {
  if (match_plain(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.ends_with(L".*"))
    return match_plain(pattern.substr(0, pattern.size() - 2), name);
  if (pattern.size() >= 2 && pattern.back() == L'.' && name.find(L'.') == std::wstring_view::npos)
    return match_plain(pattern.substr(0, pattern.size() - 1), name);
  return false;
}

