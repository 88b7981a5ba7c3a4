// GUIDs, CRC-32, time stamps, path endings and the hexadecimal text decoder.
#include "libs/comn/misc.h"
#include "platform/clock.h"

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <string>
#include <string_view>

namespace {

// 16 bytes from the operating system's random source, or false when it fails.
bool RandomBytes(std::array<uint8_t, 16>* out) {
  // std::random_device reports failure by throwing, both when it is opened and when it is read.
  try {
    std::random_device rd;  // reads the system's random source on Linux (getrandom/urandom)
    for (size_t i = 0; i < out->size(); i += 4) {
      // Each draw gives 32 bits, so four draws fill the 16 bytes, low byte first.
      uint32_t v = rd();
      for (size_t k = 0; k < 4; ++k) (*out)[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the braced upper-case text of a random GUID, 2 braces + 32 digits + 4 dashes = 38
// characters, or an empty text when there is no randomness.
std::string GuidText() {
  std::array<uint8_t, 16> b{};
  if (!RandomBytes(&b)) return {};
  // Only the high half of the byte is replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char s[QRVMCOMN_GUID_CHARS + 1];
  std::snprintf(s, sizeof s, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return s;
}

// Gives 1 on success and 0 on failure. A failure leaves "" in the buffer if it has any room.
template <typename Ch>
int CreateGuid(Ch* buffer, size_t room) {
  if (!buffer || room == 0) return 0;
  buffer[0] = 0;
  if (room < QRVMCOMN_GUID_CHARS + 1) return 0;
  std::string g = GuidText();
  // Also catches the empty text of a failed random read.
  if (g.size() != QRVMCOMN_GUID_CHARS) return 0;
  // Runs one past the last character to copy the terminator. The text is plain ASCII, so the cast
  // suits both character types.
  for (size_t i = 0; i <= g.size(); ++i) buffer[i] = static_cast<Ch>(g.c_str()[i]);
  return 1;
}

KstStatus TimeStamp(wchar_t* buffer, size_t room, bool local) {
  if (!buffer) return KST_E_INVALID_ARG;
  // Emptied before the other checks, so a later failure leaves "".
  if (room > 0) buffer[0] = 0;
  if (room < QRVMCOMN_TIMESTAMP_CHARS + 1) return KST_E_MORE_DATA;
  const int64_t now = pclock_Now();
  std::tm tm{};
  if (!(local ? pclock_ToLocal(now, &tm) : pclock_ToUtc(now, &tm))) return KST_E_FAIL;
  char s[32];
  // tm counts years from 1900 and months from 0: year 123, month 10, day 14 at 22:13:20 gives
  // "20231114221320".
  int n = std::snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n != static_cast<int>(QRVMCOMN_TIMESTAMP_CHARS)) return KST_E_FAIL;  // year beyond 9999
  for (int i = 0; i <= n; ++i) buffer[i] = static_cast<wchar_t>(s[i]);
  return KST_OK;
}

template <typename Ch>
KstStatus AppendSeparator(Ch* path, size_t room) {
  // An empty path is refused, so the look at the last character below has one to read.
  if (!path || room == 0 || path[0] == 0) return KST_E_INVALID_ARG;
  size_t len = 0;
  while (len < room && path[len] != 0) ++len;
  if (len == room) return KST_E_INVALID_ARG;  // not terminated within its room
  Ch last = path[len - 1];
  if (last == Ch('/') || last == Ch('\\')) return KST_OK;
  // A backslash is added only to a path that has backslashes and no slash: "C:\temp" gets "\",
  // while "/opt", "a/b\c" and "temp" get "/".
  bool slash = false, backslash = false;
  for (size_t i = 0; i < len; ++i) {
    slash |= path[i] == Ch('/');
    backslash |= path[i] == Ch('\\');
  }
  // Room for the separator and the terminator: "/opt" needs 6. The path is unchanged on failure.
  if (len + 2 > room) return KST_E_MORE_DATA;
  path[len] = (backslash && !slash) ? Ch('\\') : Ch('/');
  path[len + 1] = 0;
  return KST_OK;
}

// Takes the full 32-bit value, so a wide character such as U+0141 is refused and not cut down to
// 0x41, "A".
int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Ch>
KstStatus Decode(const Ch* encoded, size_t room, uint8_t* out, size_t outRoom, size_t* outLen) {
  if (outLen) *outLen = 0;
  if (!encoded || !out || !outLen) return KST_E_INVALID_ARG;
  // Clears the whole output room, so no bytes decoded before a bad digit remain.
  auto fail = [&](KstStatus s) {
    std::memset(out, 0, outRoom);
    return s;
  };
  // Unlike a path above, the text may fill its room without a terminator. An empty text succeeds
  // with length 0.
  size_t len = 0;
  while (len < room && encoded[len] != 0) ++len;
  if (len % 2) return fail(KST_E_INVALID_ARG);
  if (len / 2 > outRoom) return fail(KST_E_MORE_DATA);
  for (size_t i = 0; i < len; i += 2) {
    int hi = HexValue(static_cast<uint32_t>(encoded[i]));
    int lo = HexValue(static_cast<uint32_t>(encoded[i + 1]));
    if (hi < 0 || lo < 0) return fail(KST_E_INVALID_ARG);
    // "4F" gives 4 * 16 + 15 = 79.
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *outLen = len / 2;
  return KST_OK;
}

}  // namespace

// The first argument is ignored.
int qrvmcomn_create_guid(int, wchar_t* buffer, size_t room) { return CreateGuid(buffer, room); }
int qrvmcomn_create_guid(int, char* buffer, size_t room) { return CreateGuid(buffer, room); }

// Null data is allowed with 0 bytes and gives 0. The text "123456789" gives 0xCBF43926.
KstStatus qrvmcomn_CrcBuffer(const void* data, size_t bytes, uint32_t* result) {
  if (!result || (!data && bytes > 0)) return KST_E_INVALID_ARG;
  uLong crc = crc32_z(0L, Z_NULL, 0);
  if (bytes > 0) crc = crc32_z(crc, static_cast<const Bytef*>(data), bytes);
  *result = static_cast<uint32_t>(crc);
  return KST_OK;
}

KstStatus qrvmcomn_CreateLocalTimeStampW(wchar_t* buffer, size_t room) {
  return TimeStamp(buffer, room, true);
}

KstStatus qrvmcomn_CreateGmtTimeStampW(wchar_t* buffer, size_t room) {
  return TimeStamp(buffer, room, false);
}

// The room is that of the whole buffer in characters, not what is left after the path.
KstStatus qrvmcomn_append_backslash_check(wchar_t* path, size_t room) {
  return AppendSeparator(path, room);
}

KstStatus qrvmcomn_append_backslash_check(char* path, size_t room) {
  return AppendSeparator(path, room);
}

// The first room counts characters, the second bytes; two characters make one byte.
KstStatus qrvmcomn_DecodeString(const wchar_t* encoded, size_t room, uint8_t* out, size_t outRoom,
                                size_t* outLen) {
  return Decode(encoded, room, out, outRoom, outLen);
}

KstStatus qrvmcomn_DecodeString(const char* encoded, size_t room, uint8_t* out, size_t outRoom,
                                size_t* outLen) {
  return Decode(encoded, room, out, outRoom, outLen);
}
