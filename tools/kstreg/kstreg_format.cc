// Text form of registry values for kstreg: "%XX" escapes keep every line one line and every
// name free of the separators, so that an export reads back exactly.
#include "tools/kstreg/kstreg_format.h"

#include <charconv>

#include "common/text.h"
#include "platform/registry.h"

namespace {

// Turns registry values into lines of text and such lines back into bytes. On the way out,
// kstreg_FormatKeyLine and kstreg_FormatValueLine convert names and text to UTF-8 and pass them
// through escape. On the way in, kstreg_ParseExport cuts the text into lines, undoes the escapes
// and hands type and value to kstreg_ParseTypedValue. The two directions must change together,
// since escape has to cover the characters at which the parser splits or trims. No state is kept
// between calls.
enum class Esc { kName, kPath, kText };

std::string escape(std::string_view utf8, Esc mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // The percent sign is escaped as well, so the text %41 goes out as %2541 and comes back as %41
    // rather than A. Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters readable.
    bool esc = c == '%' || c < 0x20 || c == 0x7F;
    // The parser splits a name at the first '=' and looks for '[' and ';' only at the start of a
    // line, so [bin becomes %5Bbin while a[b stays as it is.
    if (mode == Esc::kName) esc = esc || c == '=' || (i == 0 && (c == '[' || c == ';'));
    if (esc) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool from_hex(std::string_view in, std::string* out) {
  if (in.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = hex_digit(in[i]), lo = hex_digit(in[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Decimal, or hexadecimal after "0x"; no sign, no blanks, within max.
bool parse_number(std::string_view s, uint64_t max, uint64_t* out) {
  int base = 10;
  // A bare "0x" fails the length test, stays decimal and is refused below because from_chars stops
  // at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // 18446744073709551616 sets ec, and the end test refuses a number with anything after it, such
  // as 12a. *out changes only on success.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

uint64_t little_endian(const std::string& b) {
  uint64_t v = 0;
  // The cast through unsigned char keeps a byte such as 0xFF from spreading its sign into the
  // higher bytes. The bytes 2c 00 00 00 give 44, and no data gives 0.
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

std::string le_bytes(uint64_t v, size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

std::string to_line_number(size_t n, const std::string& why) { return "line " + std::to_string(n) + ": " + why; }

}  // namespace

std::string kstreg_Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string kstreg_FormatKeyLine(std::wstring_view path) {
  return "[" + escape(text_WideToUtf8(path), Esc::kPath) + "]";
}

std::string kstreg_FormatValueLine(const KstregValue& v) {
  std::string line = escape(text_WideToUtf8(v.szName), Esc::kName) + "=";
  switch (v.nType) {
    case REG_SZ: {
      std::wstring text;
      // Bytes that reg_DecodeSz refuses go out as sz-hex instead, which keeps them as they are and
      // still reads back as REG_SZ.
      if (reg_DecodeSz(v.data, &text)) return line + "sz:" + escape(text_WideToUtf8(text), Esc::kText);
      return line + "sz-hex:" + kstreg_Hex(v.data);
    }
    case REG_DWORD: return line + "dword:" + std::to_string(little_endian(v.data));
    case REG_QWORD: return line + "qword:" + std::to_string(little_endian(v.data));
    default: return line + "binary:" + kstreg_Hex(v.data);
  }
}

std::string kstreg_FormatValuePlain(const KstregValue& v) {
  switch (v.nType) {
    case REG_SZ: {
      std::wstring text;
      reg_DecodeSz(v.data, &text);
      return text_WideToUtf8(text);
    }
    case REG_DWORD:
    case REG_QWORD: return std::to_string(little_endian(v.data));
    default: return kstreg_Hex(v.data);
  }
}

bool kstreg_ParseTypedValue(std::string_view type, std::string_view text, uint32_t* regType,
                            std::string* data, std::string* error) {
  uint64_t n = 0;
  if (type == "sz") {
    *regType = REG_SZ;
    *data = reg_EncodeSz(text_Utf8ToWide(text));
    return true;
  }
  if (type == "dword" || type == "qword") {
    bool dw = type == "dword";
    if (!parse_number(text, dw ? 0xFFFFFFFFull : ~0ull, &n)) {
      *error = "not a " + std::string(type) + " number: " + std::string(text);
      return false;
    }
    *regType = dw ? REG_DWORD : REG_QWORD;
    *data = le_bytes(n, dw ? 4 : 8);
    return true;
  }
  if (type == "binary" || type == "sz-hex") {
    // REG_SZ data is made of two-byte units, so sz-hex also needs an even byte count: 610062 is
    // three bytes and is refused, while binary takes it.
    if (!from_hex(text, data) || (type == "sz-hex" && data->size() % 2)) {
      *error = "not an even number of hexadecimal digits: " + std::string(text);
      return false;
    }
    *regType = type == "binary" ? REG_BINARY : REG_SZ;
    return true;
  }
  *error = "unknown type: " + std::string(type);
  return false;
}

bool kstreg_ParseExport(std::string_view text, std::vector<KstregKeyBlock>* blocks, std::string* error) {
  blocks->clear();
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // Only one '\r' is dropped, and escape writes a carriage return in a value as %0D, so none of
    // the data is lost here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    std::string raw;
    if (line[0] == '[') {
      // Only the last ']' closes the line, so a path may itself contain brackets; "[]" is the
      // root.
      if (line.back() != ']' || line.size() < 2 || !unescape(line.substr(1, line.size() - 2), &raw)) {
        *error = to_line_number(lineNo, "bad key line");
        return false;
      }
      blocks->push_back({text_Utf8ToWide(raw), {}});
      continue;
    }
    if (blocks->empty()) {
      *error = to_line_number(lineNo, "value before any [key] line");
      return false;
    }
    size_t eq = line.find('=');
    // The colon is searched for after the '=', so n=sz:x=y:z has type sz and value x=y:z.
    size_t colon = eq == std::string_view::npos ? eq : line.find(':', eq + 1);
    if (eq == 0 || colon == std::string_view::npos || !unescape(line.substr(0, eq), &raw)) {
      *error = to_line_number(lineNo, "expected NAME=TYPE:VALUE");
      return false;
    }
    KstregValue v;
    v.szName = text_Utf8ToWide(raw);
    std::string_view type = line.substr(eq + 1, colon - eq - 1);
    std::string_view value = line.substr(colon + 1);
    std::string why;
    if (type == "sz") {
      if (!unescape(value, &raw)) {
        *error = to_line_number(lineNo, "bad % escape");
        return false;
      }
      // raw can be reused because the name was already converted; it must outlive value, which
      // only views it.
      value = raw;
    }
    if (!kstreg_ParseTypedValue(type, value, &v.nType, &v.data, &why)) {
      *error = to_line_number(lineNo, why);
      return false;
    }
    blocks->back().values.push_back(std::move(v));
  }
  return true;
}
