/*
 * Converts UI text between wide characters and UTF-16LE bytes, and decides which peers may connect
 * and which message numbers they may send. The functions keep no state: the caller passes in the
 * counts and accounts. Both decisions rest on the same test for a privileged peer.
 */
#include "libs/gshr/gshr_wire.h"

std::string gshr_EncodeUtf16(const wchar_t* text, uint32_t nChars, uint32_t maxBytes) {
  std::string out;
  for (uint32_t i = 0; text && i < nChars; ++i) {
    uint32_t c = uint32_t(text[i]);
    // A 16-bit wchar_t (Windows) holds a code point above U+FFFF as a pair.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < nChars) {
      uint32_t lo = uint32_t(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D followed by DE00 gives 10000 + F400 + 200 = 1F600, in hex.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    char unit[4];
    size_t n = 2;
    if (c >= 0x10000) {
      uint32_t v = c - 0x10000, hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
      unit[0] = char(hi & 0xFF), unit[1] = char(hi >> 8), unit[2] = char(lo & 0xFF),
      unit[3] = char(lo >> 8);
      n = 4;
    } else {
      unit[0] = char(c & 0xFF), unit[1] = char(c >> 8);
    }
    // Stops at the first character that does not fit, even if a shorter one follows, so the result
    // is always a prefix of the text.
    if (out.size() + n > maxBytes) break;
    out.append(unit, n);
  }
  return out;
}

std::wstring gshr_DecodeUtf16(std::string_view bytes) {
  std::wstring out;
  size_t i = 0;
  auto unitAt = [&](size_t k) {
    return uint32_t(uint8_t(bytes[k])) | uint32_t(uint8_t(bytes[k + 1])) << 8;
  };
  while (i + 1 < bytes.size()) {
    uint32_t u = unitAt(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      uint32_t lo = unitAt(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        if constexpr (sizeof(wchar_t) == 2) {  // the pair stays a pair
          out.push_back(wchar_t(u));
          out.push_back(wchar_t(lo));
        } else {
          out.push_back(wchar_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        }
        i += 2;
        continue;
      }
    }
    // A high surrogate without its partner consumes only its own two bytes; the unit after it is
    // decoded on the next turn.
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? wchar_t(0xFFFD) : wchar_t(u));
  }
  if (i < bytes.size()) out.push_back(wchar_t(0xFFFD));
  return out;
}

bool gshr_NeedsPrivilege(uint32_t number) {
  return number == 5 || number == 9 || number == 11 || number == 12;
}

bool gshr_IsPrivilegedPeer(uint32_t peerUid, uint32_t ownUid) {
  return peerUid == 0 || peerUid == ownUid;
}

bool gshr_PeerMayTake(uint32_t number, uint32_t peerUid, uint32_t ownUid) {
  return !gshr_NeedsPrivilege(number) || gshr_IsPrivilegedPeer(peerUid, ownUid);
}

bool gshr_MayConnect(const GshrConnCounts& counts, uint32_t peerUid, uint32_t ownUid) {
  if (gshr_IsPrivilegedPeer(peerUid, ownUid)) return counts.nPrivileged < GSHR_MAX_CONN_PRIVILEGED;
  // Both limits must have room: with 8 connections account 1000 is refused, while 1001 still
  // enters as long as the others total less than 128.
  return counts.nSameUid < GSHR_MAX_CONN_PER_UID && counts.nOthers < GSHR_MAX_CONN_OTHERS;
}
