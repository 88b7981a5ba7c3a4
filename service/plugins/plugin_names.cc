/*
 * Judges names and paths by their text alone, without touching the file system; both checks refuse
 * control characters and backslashes.
 */
#include "service/plugins/plugin_names.h"

namespace {
bool has_control(const std::wstring& s) {
  for (wchar_t c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}
}  // namespace

bool pluginname_IsSafeName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && !has_control(name) &&
         name.find_first_of(L"/\\") == std::wstring::npos;
}

bool pluginname_IsSafePath(const std::wstring& path) {
  if (path.empty() || path[0] != L'/' || has_control(path) || path.find(L'\\') != std::wstring::npos)
    return false;
  size_t pos = 1;
  // The bound lets a path ending in "/" yield a last empty part. Empty parts pass, so "/a//b" is
  // accepted while "/a/../b" fails at its second part.
  while (pos <= path.size()) {
    size_t end = path.find(L'/', pos);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(pos, end - pos);
    if (part == L"." || part == L"..") return false;
    pos = end + 1;
  }
  return true;
}

std::wstring pluginname_Folder(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}
