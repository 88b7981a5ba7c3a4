// Conversions of uaconv.h that need no tables: UTF-16LE with byte-order mark, the buffer and
// string forms over the code-page conversions, and the slots. The code pages themselves are
// the system's converter's business (uaconv_posix.cc: iconv; uaconv_win32.cc: the Windows
// code-page functions).
#include "libs/uaconv/uaconv.h"

#include <cstring>

#include "common/text.h"
#include "libs/uaconv/uaconv_backend.h"

std::string StandardUtoA(std::wstring_view src) {
  std::string out;
  // If the system code page has no converter, the text comes out as UTF-8 instead of being lost.
  if (kst_failed(uaconv_WideToCodePage(UACONV_CP_SYSTEM, src, &out))) out = text_WideToUtf8(src);
  return out;
}

std::wstring StandardAtoU(std::string_view src) {
  std::wstring out;
  if (kst_failed(uaconv_CodePageToWide(UACONV_CP_SYSTEM, src, &out))) out = text_Utf8ToWide(src);
  return out;
}

namespace {

// Takes text that is already converted, so asking for the size costs a full conversion. Counts are
// in elements of Out: bytes for std::string, wchar_t for std::wstring.
template <typename Out>
int32_t copy_out(const Out& converted, typename Out::value_type* dst, int32_t room) {
  // The bound keeps need + 1 below from overflowing.
  if (converted.size() > INT32_MAX - 1) return KST_E_MORE_DATA;
  int32_t need = static_cast<int32_t>(converted.size());
  // Tested before dst, because a size query may pass a null one.
  if (room == 0) return need;
  if (room < 0 || !dst) return KST_E_INVALID_ARG;
  // Five elements need room 6. With less, only a terminator is written, so the caller never gets a
  // shortened text.
  if (need + 1 > room) {
    dst[0] = 0;
    return KST_E_MORE_DATA;
  }
  std::memcpy(dst, converted.data(), converted.size() * sizeof(typename Out::value_type));
  dst[need] = 0;
  return need;
}

}  // namespace

int32_t StandardUtoA(const wchar_t* src, char* dst, int32_t room) {
  // Must come before the view is built, since its constructor reads src up to the NUL.
  if (!src) return KST_E_INVALID_ARG;
  return copy_out<std::string>(StandardUtoA(std::wstring_view(src)), dst, room);
}

int32_t StandardAtoU(const char* src, wchar_t* dst, int32_t room) {
  if (!src) return KST_E_INVALID_ARG;
  return copy_out<std::wstring>(StandardAtoU(std::string_view(src)), dst, room);
}

bool uaconv_HasUtf16Bom(std::string_view bytes) {
  // Plain char may be signed; without the casts 0xFF would compare as -1.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

std::string uaconv_WideToUtf16Bom(std::wstring_view src) {
  std::string out;
  // Exact for characters of one unit; with a 32-bit wchar_t, those above U+FFFF take four bytes
  // and may make the string grow.
  out.reserve(2 + src.size() * 2);
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < src.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(src[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Wide text is UTF-16 already: a pair passes as it stands, a lone half does not.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < src.size()) {
        uint32_t lo = static_cast<uint32_t>(src[i + 1]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          unit(cp);
          unit(lo);
          ++i;
          continue;
        }
      }
    }
    // A surrogate that gets this far has no partner, or sits in a 32-bit wchar_t where it is no
    // code point.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00, written as 3D
      // D8 00 DE.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    }
  }
  return out;
}

std::wstring uaconv_Utf16ToWide(std::string_view bytes) {
  size_t i = uaconv_HasUtf16Bom(bytes) ? 2 : 0;
  std::wstring out;
  out.reserve((bytes.size() - i) / 2 + 1);
  // Reads bytes k and k + 1, so the caller must first check that both exist.
  auto at = [&bytes](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8);
  };
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = at(i);
    // The i + 3 bound means a whole second unit is present; a high half at the very end falls
    // through to U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t v = at(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // A 16-bit wchar_t keeps the pair; a 32-bit one holds the code point.
        if constexpr (sizeof(wchar_t) == 2) {
          out.push_back(static_cast<wchar_t>(u));
          out.push_back(static_cast<wchar_t>(v));
        } else {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        }
        // Steps over the low half; the loop's own increment covers the high one.
        i += 2;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? wchar_t(0xFFFD) : static_cast<wchar_t>(u));
  }
  // The loop stops short of the end only when one odd byte is left over.
  if (i < bytes.size()) out.push_back(0xFFFD);
  return out;
}

KstStatus InitUAConv(UAConvSlots* slots) {
  if (!slots) return KST_E_INVALID_ARG;
  // Checked before the first write, so a failure leaves the slots as they were.
  if (!uaconv_SystemConverterReady()) return KST_E_FAIL;
  // The pointer types pick the buffer form out of each overloaded name.
  int32_t (*utoa)(const wchar_t*, char*, int32_t) = &StandardUtoA;
  int32_t (*atou)(const char*, wchar_t*, int32_t) = &StandardAtoU;
  slots->pfnStandardUtoA = utoa;
  slots->pfnStandardAtoU = atou;
  return KST_OK;
}
