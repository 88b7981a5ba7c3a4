// Request target decoding and confinement to the document folder.
#include "libs/http/http_files.h"

#include <algorithm>
#include <string>

#include "platform/file.h"


namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole segments, so "/a/.." matches and "/a..b" does not. The loop also runs with start
// equal to the size, which is the empty segment after a final slash.
bool HasDotDotSegment(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

KstStatus httpfile_DecodeTarget(std::string_view raw, std::string* out) {
  out->clear();
  size_t q = raw.find_first_of("?#");
  // Cut before decoding, so an escaped "%3f" stays in the path as a plain question mark.
  if (q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.empty() || raw[0] != '/') return KST_E_ACCESS_DENIED;
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the target: "/%4" has size 3 and its escape starts at 1, so 3
      // < 3 fails. With "%2e" the digits 2 and 14 give 46, a dot.
      int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
      int lo = hi >= 0 ? HexValue(raw[i + 2]) : -1;
      if (lo < 0) return KST_E_INVALID_ARG;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    decoded.push_back(c);
  }
  // Tested on the decoded text, so "%2e%2e" is caught like "..". Decoding happens once: "%252e"
  // becomes the literal text "%2e".
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos ||
      HasDotDotSegment(decoded)) {
    return KST_E_ACCESS_DENIED;
  }
  *out = std::move(decoded);
  return KST_OK;
}

KstStatus httpfile_Resolve(const std::string& docFolder, std::string_view path, std::string* out) {
  out->clear();
  std::string root;
  if (pfile_Canonical(docFolder, &root) != KST_OK) return KST_E_NOT_FOUND;
  // Leading slashes go, so "/" and "//" both end up as the index file.
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) rel = HTTPFILE_INDEX;
  // The canonical path has every link resolved, so the prefix test below sees where the file
  // really is: inside the root, as a whole path component below it.
  std::string file;
  if (pfile_Canonical(root + "/" + std::string(rel), &file) != KST_OK) return KST_E_NOT_FOUND;
  // The slash at the end keeps out siblings: with root "/srv/doc", the file "/srv/doc2/x" does not
  // match "/srv/doc/". A root of "/" already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) return KST_E_NOT_FOUND;
  if (pfile_KindOf(file, true) != PFileKind::File) return KST_E_NOT_FOUND;
  *out = file;
  return KST_OK;
}

const char* httpfile_ContentType(std::string_view name) {
  size_t slash = name.rfind('/');
  // Folders are dropped first, so the dot in "/d.txt/readme" is not taken for an extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), LowerAscii);
  static const struct { const char* ext; const char* type; } kTypes[] = {
      {"htm", "text/html"},   {"html", "text/html"},      {"txt", "text/plain"},
      {"png", "image/png"},   {"svg", "image/svg+xml"},   {"css", "text/css"},
      {"js", "text/javascript"}, {"json", "application/json"},
  };
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}
