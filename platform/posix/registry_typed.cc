// Typed value helpers and the REG_SZ byte form, built on the raw calls of platform/registry.h
// (no store access of their own, so any backend can share this file).
#include <cstring>

#include "platform/registry.h"

namespace {

// Stores and fetches registry values as typed data on top of the raw query and set calls. Getters
// go through one reader that checks the stored type and copes with a value that changes size
// between the size query and the read, then decode the bytes. Setters build the byte form first:
// numbers low byte first, strings as UTF-16 units, low byte first, with a closing zero unit. A
// getter's output is written after the read and its checks have succeeded, so a failed call leaves
// it untouched.
KstStatus get_typed(const RegKey* key, std::wstring_view name, uint32_t want, std::string* out,
                    uint32_t maxBytes) {
  uint32_t type = 0, size = 0;
  KstStatus r = reg_QueryValue(key, name, &type, nullptr, &size);
  for (int attempt = 0; kst_succeeded(r) && attempt < 4; ++attempt) {
    if (type != want) return KST_E_INVALID_ARG;
    // Checked on every pass, because a retry may come back with a larger size; a limit of 0 means
    // no limit.
    if (maxBytes && size > maxBytes) return KST_E_MORE_DATA;
    std::string buf(size, '\0');
    uint32_t got = size;
    r = reg_QueryValue(key, name, &type, buf.data(), &got);
    if (r == KST_E_MORE_DATA) {  // another writer grew it between the two reads
      size = got;
      r = KST_OK;
      continue;
    }
    if (kst_failed(r)) return r;
    if (type != want) return KST_E_INVALID_ARG;
    // The value may also have shrunk since its size was queried, so the spare zero bytes are cut
    // off.
    buf.resize(got);
    *out = std::move(buf);
    return KST_OK;
  }
  // Reached when the first query failed, or when the value outgrew the buffer on four passes in a
  // row.
  return kst_failed(r) ? r : KST_E_BUSY;
}

template <class T>
KstStatus get_number(const RegKey* key, std::wstring_view name, uint32_t want, T* out) {
  std::string bytes;
  KstStatus r = get_typed(key, name, want, &bytes, 0);
  if (kst_failed(r)) return r;
  if (bytes.size() != sizeof(T)) return KST_E_INVALID_ARG;
  T v = 0;
  // The unsigned char step stops bytes of 0x80 and above from sign-extending into the higher bits.
  // Bytes 04 03 02 01 give 0x01020304.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  *out = v;
  return KST_OK;
}

template <class T>
KstStatus set_number(const RegKey* key, std::wstring_view name, uint32_t type, T value) {
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return reg_SetValue(key, name, type, bytes, sizeof(T));
}

void put16(std::string* out, uint32_t u) {
  out->push_back(static_cast<char>(u & 0xff));
  out->push_back(static_cast<char>(u >> 8));
}

}  // namespace

std::string reg_EncodeSz(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  for (wchar_t c : text) {
    auto u = static_cast<uint32_t>(c);
    if (u >= 0x10000 && u < 0x110000) {
      u -= 0x10000;
      // U+1F600 becomes 0xF600 after the subtraction, which gives the units 0xD83D and 0xDE00,
      // stored as 3D D8 00 DE.
      put16(&out, 0xD800 | (u >> 10));
      put16(&out, 0xDC00 | (u & 0x3ff));
    } else if (u >= 0x110000) {
      put16(&out, 0xFFFD);
    } else {
      // A lone surrogate also passes here unchanged, matching reg_DecodeSz, which keeps such units
      // as they are.
      put16(&out, u);
    }
  }
  put16(&out, 0);
  return out;
}

// Fills text even for irregular data; the result tells whether the bytes were well formed. An odd
// last byte is dropped.
bool reg_DecodeSz(std::string_view bytes, std::wstring* text) {
  std::wstring out;
  bool regular = bytes.size() % 2 == 0;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  size_t i = 0;
  bool terminated = false;
  for (; i < n; ++i) {
    uint32_t u = unit(i);
    if (u == 0) {
      terminated = true;
      break;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      if (sizeof(wchar_t) == 2) {  // UTF-16 text (Windows) keeps the pair as it is
        out.push_back(static_cast<wchar_t>(u));
        out.push_back(static_cast<wchar_t>(unit(i + 1)));
      } else {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00)));
      }
      ++i;
      continue;
    }
    if (u >= 0xD800 && u < 0xE000) regular = false;  // kept as the unit itself
    out.push_back(static_cast<wchar_t>(u));
  }
  // The zero unit must be the last one: 41 00 00 00 stops at i = 1 with n = 2 and is regular.
  // Empty input has no terminator, so it yields empty text and false.
  if (!terminated || i + 1 != n) regular = false;
  *text = std::move(out);
  return regular;
}

KstStatus reg_GetString(const RegKey* key, std::wstring_view name, std::wstring* out, uint32_t nMaxBytes) {
  if (!out) return KST_E_INVALID_ARG;
  std::string bytes;
  KstStatus r = get_typed(key, name, REG_SZ, &bytes, nMaxBytes);
  if (kst_failed(r)) return r;
  reg_DecodeSz(bytes, out);
  return KST_OK;
}

KstStatus reg_SetString(const RegKey* key, std::wstring_view name, std::wstring_view text) {
  // Decoding stops at the first zero unit, so text after an embedded one would be lost on reading.
  if (text.find(L'\0') != std::wstring_view::npos) return KST_E_INVALID_ARG;
  std::string bytes = reg_EncodeSz(text);
  return reg_SetValue(key, name, REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

KstStatus reg_GetDword(const RegKey* key, std::wstring_view name, uint32_t* out) {
  return out ? get_number(key, name, REG_DWORD, out) : KST_E_INVALID_ARG;
}

KstStatus reg_SetDword(const RegKey* key, std::wstring_view name, uint32_t value) {
  return set_number(key, name, REG_DWORD, value);
}

KstStatus reg_GetQword(const RegKey* key, std::wstring_view name, uint64_t* out) {
  return out ? get_number(key, name, REG_QWORD, out) : KST_E_INVALID_ARG;
}

KstStatus reg_SetQword(const RegKey* key, std::wstring_view name, uint64_t value) {
  return set_number(key, name, REG_QWORD, value);
}

KstStatus reg_GetBinary(const RegKey* key, std::wstring_view name, std::string* out) {
  return out ? get_typed(key, name, REG_BINARY, out, 0) : KST_E_INVALID_ARG;
}

KstStatus reg_SetBinary(const RegKey* key, std::wstring_view name, std::string_view bytes) {
  if (bytes.size() > UINT32_MAX) return KST_E_INVALID_ARG;
  return reg_SetValue(key, name, REG_BINARY, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
