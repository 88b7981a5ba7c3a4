// Names inside a package: the normal form of file names, clashes without case, item names.
#include "common/text.h"
#include "libs/spipe/package_internal.h"

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsValidUtf8(std::string_view s) {
  return IsAscii(s) || text_WideToUtf8(text_Utf8ToWide(s)) == s;
}

bool AllDots(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

KstStatus qvSPKG_NormaliseName(std::string_view name, std::string* out) {
  if (!out || name.empty() || name.size() > spkg::kMaxName || !IsValidUtf8(name))
    return KST_E_INVALID_ARG;
  std::string norm(name);
  for (char& c : norm) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':') return KST_E_INVALID_ARG;
    if (c == '\\') c = '/';
  }
  size_t start = 0;
  while (true) {
    size_t slash = norm.find('/', start);
    std::string_view part =
        std::string_view(norm).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || AllDots(part)) return KST_E_INVALID_ARG;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *out = std::move(norm);
  return KST_OK;
}

namespace spkg {

// Plain ASCII (nearly every name) folds in place; other text folds as wide characters. Both
// give the UTF-8 of the folded text, so the two paths agree on every name.
std::string FoldName(std::string_view s) {
  if (!IsAscii(s)) return text_WideToUtf8(text_FoldCase(text_Utf8ToWide(s)));
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool ValidInfoName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || !IsValidUtf8(name)) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool NameSet::Clashes(const std::string& name) const {
  std::string f = FoldName(name);
  if (files.count(f) || folders.count(f)) return true;
  for (size_t i = f.find('/'); i != std::string::npos; i = f.find('/', i + 1))
    if (files.count(f.substr(0, i))) return true;
  return false;
}

void NameSet::Add(const std::string& name) {
  std::string f = FoldName(name);
  for (size_t i = f.find('/'); i != std::string::npos; i = f.find('/', i + 1))
    folders.insert(f.substr(0, i));
  files.insert(std::move(f));
}

}  // namespace spkg
