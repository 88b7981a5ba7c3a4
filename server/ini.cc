/*
 * Turns property text into an ordered list of sections and keys, lets callers edit it, and writes
 * it back as text. Parsing first converts the input to UTF-8, then walks it line by line and adds
 * keys to the section opened last. Lookups are linear scans that ignore case, so the original
 * spelling and order survive a round trip, while comments and unparsable lines do not. Find is the
 * base of the other section lookups, and Get adds what Find misses.
 */
#include "server/ini.h"

#include <cctype>
#include <cstdint>

bool srv_SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // may have.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // When the text is all blanks both searches fail, so b alone decides.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Text of a property file as the agent sends it: UTF-8, or UTF-16LE after a byte-order mark.
std::string AsUtf8(const std::string& data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xFE)
    return data;
  std::string out;
  // Starts after the two mark bytes and reads low byte first. An odd byte at the end is dropped.
  for (size_t i = 2; i + 1 < data.size(); i += 2) {
    uint32_t c = static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < data.size()) {
      uint32_t lo = static_cast<unsigned char>(data[i + 2]) | (static_cast<unsigned char>(data[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
        // below as F0 9F 98 80. The extra step skips the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

SrvIni::Section* SrvIni::Find(const std::string& name) {
  for (auto& s : sections)
    if (srv_SameName(s.sName, name)) return &s;
  return nullptr;
}

SrvIni::Section& SrvIni::Get(const std::string& name) {
  if (Section* s = Find(name)) return *s;
  // May reallocate the vector, so section pointers and references obtained earlier must not be
  // used afterwards.
  sections.push_back({name, {}});
  return sections.back();
}

void SrvIni::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section& s = Get(section);
  for (auto& kv : s.keys)
    if (srv_SameName(kv.first, key)) {
      kv.second = value;
      return;
    }
  s.keys.emplace_back(key, value);
}

bool SrvIni::Unset(const std::string& section, const std::string& key) {
  Section* s = Find(section);
  if (!s) return false;
  for (auto it = s->keys.begin(); it != s->keys.end(); ++it)
    if (srv_SameName(it->first, key)) {
      s->keys.erase(it);
      return true;
    }
  return false;
}

void SrvIni::Drop(const std::string& name) {
  for (auto it = sections.begin(); it != sections.end(); ++it)
    if (srv_SameName(it->sName, name)) {
      sections.erase(it);
      return;
    }
}

// A missing section, a missing key and an empty value all give an empty string.
std::string SrvIni::Value(const std::string& section, const std::string& key) {
  if (Section* s = Find(section))
    for (auto& kv : s->keys)
      if (srv_SameName(kv.first, key)) return kv.second;
  return {};
}

SrvIni srv_ParseIni(const std::string& raw) {
  SrvIni ini;
  const std::string text = AsUtf8(raw);
  SrvIni::Section* cur = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // One past the size ends the loop after a last line that has no newline.
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) continue;
      // A repeated header continues the section that already exists. cur is fetched anew at each
      // header, so growth of the vector cannot leave it stale.
      cur = &ini.Get(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (!cur || eq == std::string::npos || eq == 0) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    bool found = false;
    for (auto& kv : cur->keys)
      if (srv_SameName(kv.first, key)) found = true;  // the first of repeated keys wins
    if (!found) cur->keys.emplace_back(key, value);
  }
  return ini;
}

std::string srv_WriteIni(const SrvIni& ini) {
  std::string out;
  for (const auto& s : ini.sections) {
    out += "[" + s.sName + "]\r\n";
    for (const auto& [k, v] : s.keys) out += k + "=" + v + "\r\n";
    out += "\r\n";
  }
  return out;
}

