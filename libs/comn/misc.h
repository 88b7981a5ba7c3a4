// Small services of the common library: GUIDs, the CRC-32 checksum, time stamps, the platform
// list match, path endings, the decoding of the installer's password text, and the version
// stamp that a library file carries. Every call may be made from any thread; none throws.
// Wide and 8-bit forms behave the same; sizes are in characters of the buffer's type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/status.h"

// A new random (version 4) GUID as text in braces, upper-case hexadecimal digits 8-4-4-4-12:
// "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}" (38 characters, so room must be at least 39).
// `reserved` is not used (callers pass 0). Nonzero on success; 0 when the room is too small
// or the system's random source fails (the buffer then holds "" when room > 0).
constexpr size_t QRVMCOMN_GUID_CHARS = 38;
int qrvmcomn_create_guid(int reserved, wchar_t* buffer, size_t room);
int qrvmcomn_create_guid(int reserved, char* buffer, size_t room);

// CRC-32 (the zlib / IEEE 802.3 polynomial, initial and final value all ones) of `bytes` bytes
// at `data` into *result: "123456789" gives 0xCBF43926, no bytes give 0. This is the checksum
// the server recomputes for event files. KST_OK; KST_E_INVALID_ARG for a null result, or null
// data with bytes > 0 (*result untouched).
KstStatus qrvmcomn_CrcBuffer(const void* data, size_t bytes, uint32_t* result);

// The current time as "YYYYMMDDhhmmss" (14 decimal digits; room at least 15), in local time or
// in UTC. Later calls never give a smaller stamp unless the system clock is set back (or, for
// local time, the clock falls back at the end of summer time). KST_OK; KST_E_MORE_DATA when
// the room is too small, KST_E_INVALID_ARG for a null buffer; the buffer holds "" on failure.
constexpr size_t QRVMCOMN_TIMESTAMP_CHARS = 14;
KstStatus qrvmcomn_CreateLocalTimeStampW(wchar_t* buffer, size_t room);
KstStatus qrvmcomn_CreateGmtTimeStampW(wchar_t* buffer, size_t room);

// Whether `platform` ("name:major:minor:sp", as the agent builds it) is one of `list`:
// 0 when it is listed, 1 when it is not, KST_E_INVALID_ARG for a null platform.
// List syntax (docs/platform-match.md): entries separated by "|" or ";", blanks around an
// entry ignored; an entry has the same ":"-separated fields; "*" matches any field; fields
// left off at the end match anything; names compare without case, numbers by value
// ("05" = "5"). An empty list (or none) puts no restriction and matches every platform.
int32_t qrvmcomn_IsPlatformMatch(const wchar_t* platform, const wchar_t* list);
int32_t qrvmcomn_IsPlatformMatch(const char* platform, const char* list);

// Makes the text in `path` (room characters, terminator included) end in a separator. A path
// that already ends in "/" or "\" is left as it is. Otherwise "\" is appended when the text
// uses only backslashes (a Windows-style or registry-style name such as "Prod\1.0\0409"),
// else "/". KST_OK; KST_E_MORE_DATA when the separator does not fit (path unchanged);
// KST_E_INVALID_ARG for a null or empty path (appending to "" would name the root).
KstStatus qrvmcomn_append_backslash_check(wchar_t* path, size_t room);
KstStatus qrvmcomn_append_backslash_check(char* path, size_t room);

// Decodes the text form of a byte string: two hexadecimal digits per byte, either case, no
// separators ("0A1bFF" gives 0x0A 0x1B 0xFF). The text ends at its terminator or after
// `room` characters. Writes the bytes to out (outRoom bytes) and their number to *outLen.
// KST_OK; KST_E_INVALID_ARG for a null argument, an odd number of digits or a non-digit;
// KST_E_MORE_DATA when the bytes do not fit. On failure *outLen is 0 and the whole output
// room is zeroed (the text is a password).
KstStatus qrvmcomn_DecodeString(const wchar_t* encoded, size_t room, uint8_t* out, size_t outRoom,
                                size_t* outLen);
KstStatus qrvmcomn_DecodeString(const char* encoded, size_t room, uint8_t* out, size_t outRoom,
                                size_t* outLen);

// Version stamp of a library file (docs/plugin-version.md): an ELF64 little-endian file that
// carries the note section ".note.kst.version" (owner "KST") made by KST_PLUGIN_VERSION of
// libs/comn/plugin_version.h.
//  - ...VersionStamp: the numeric form "major.minor.build.revision", each part in decimal
//    without leading zeros, missing trailing parts as 0 ("2.1" gives "2.1.0.0"); a note whose
//    text is not one to four numbers of 0 to 65535 joined by "." fails with KST_E_CORRUPT.
//  - ...StringVersionStamp: the note's text as it stands.
// KST_OK; KST_E_NOT_FOUND when the file cannot be opened; KST_E_FAIL when it is not such a
// file or has no note; KST_E_MORE_DATA when the text does not fit; KST_E_INVALID_ARG for null
// arguments. The buffer holds "" on failure (when room > 0).
KstStatus qrvmcomn_GetFileResourceVersionStamp(const wchar_t* path, wchar_t* buffer, size_t room);
KstStatus qrvmcomn_GetFileResourceStringVersionStamp(const wchar_t* path, wchar_t* buffer,
                                                     size_t room);
