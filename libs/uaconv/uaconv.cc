// Conversions of uaconv.h: UTF-8 and UTF-16LE by hand (they need no tables), every other code
// page through the C library's iconv. A converter is opened per call: iconv descriptors carry
// state and must not be shared between threads, and glibc caches the loaded tables itself.
#include "libs/uaconv/uaconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/locale.h"

namespace {

// The charset name iconv knows for a code page; nullptr when it is UTF-8 (handled by hand).
// Sets *known to false for a code page this library does not offer.
const char* charset_of(uint32_t codePage, bool* known) {
  *known = true;
  switch (codePage) {
    case UACONV_CP_SYSTEM: return uaconv_SystemIsUtf8() ? nullptr : plocale_CodesetName();
    case UACONV_CP_1252: return "CP1252";
    case UACONV_CP_932: return "CP932";
    case UACONV_CP_UTF8: return nullptr;
    default: *known = false; return nullptr;
  }
}

struct Iconv {
  iconv_t cd;
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() { if (ok()) iconv_close(cd); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Runs iconv over the whole input. On an input unit it cannot convert, appends `bad` to the
// output and skips `skip` input bytes, so one bad character never loses the rest of the text.
void run_iconv(Iconv& cv, const char* in, size_t inLeft, std::string* out, std::string_view bad,
               size_t skip) {
  char buf[4096];
  char* inp = const_cast<char*>(in);
  while (inLeft > 0) {
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cv.cd, &inp, &inLeft, &outp, &outLeft);
    out->append(buf, static_cast<size_t>(outp - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): replace and step over it.
    out->append(bad);
    size_t n = skip < inLeft ? skip : inLeft;
    inp += n;
    inLeft -= n;
    iconv(cv.cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state (stateful encodings).
  char* outp = buf;
  size_t outLeft = sizeof buf;
  iconv(cv.cd, nullptr, nullptr, &outp, &outLeft);
  out->append(buf, static_cast<size_t>(outp - buf));
}

}  // namespace

bool uaconv_SystemIsUtf8() {
  const char* cs = plocale_CodesetName();
  if (!cs) return true;
  std::string_view v(cs);
  return text_EqualNoCaseUtf8(v, "UTF-8") || text_EqualNoCaseUtf8(v, "UTF8") ||
         v == "ANSI_X3.4-1968";
}

KstStatus uaconv_WideToCodePage(uint32_t codePage, std::wstring_view src, std::string* out) {
  out->clear();
  bool known;
  const char* cs = charset_of(codePage, &known);
  if (!known) return KST_E_INVALID_ARG;
  if (!cs) {
    *out = text_WideToUtf8(src);
    return KST_OK;
  }
  Iconv cv(cs, "WCHAR_T");
  if (!cv.ok()) return KST_E_FAIL;
  run_iconv(cv, reinterpret_cast<const char*>(src.data()), src.size() * sizeof(wchar_t), out, "?",
            sizeof(wchar_t));
  return KST_OK;
}

KstStatus uaconv_CodePageToWide(uint32_t codePage, std::string_view src, std::wstring* out) {
  out->clear();
  bool known;
  const char* cs = charset_of(codePage, &known);
  if (!known) return KST_E_INVALID_ARG;
  if (!cs) {
    *out = text_Utf8ToWide(src);
    return KST_OK;
  }
  Iconv cv("WCHAR_T", cs);
  if (!cv.ok()) return KST_E_FAIL;
  std::string bytes;
  const wchar_t repl = 0xFFFD;
  run_iconv(cv, src.data(), src.size(), &bytes,
            std::string_view(reinterpret_cast<const char*>(&repl), sizeof repl), 1);
  out->assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  return KST_OK;
}

std::string StandardUtoA(std::wstring_view src) {
  std::string out;
  if (kst_failed(uaconv_WideToCodePage(UACONV_CP_SYSTEM, src, &out))) out = text_WideToUtf8(src);
  return out;
}

std::wstring StandardAtoU(std::string_view src) {
  std::wstring out;
  if (kst_failed(uaconv_CodePageToWide(UACONV_CP_SYSTEM, src, &out))) out = text_Utf8ToWide(src);
  return out;
}

namespace {

template <typename Out>
int32_t copy_out(const Out& converted, typename Out::value_type* dst, int32_t room) {
  if (converted.size() > INT32_MAX - 1) return KST_E_MORE_DATA;
  int32_t need = static_cast<int32_t>(converted.size());
  if (room == 0) return need;
  if (room < 0 || !dst) return KST_E_INVALID_ARG;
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
  if (!src) return KST_E_INVALID_ARG;
  return copy_out<std::string>(StandardUtoA(std::wstring_view(src)), dst, room);
}

int32_t StandardAtoU(const char* src, wchar_t* dst, int32_t room) {
  if (!src) return KST_E_INVALID_ARG;
  return copy_out<std::wstring>(StandardAtoU(std::string_view(src)), dst, room);
}

bool uaconv_HasUtf16Bom(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

std::string uaconv_WideToUtf16Bom(std::wstring_view src) {
  std::string out;
  out.reserve(2 + src.size() * 2);
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (wchar_t wc : src) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x10000) {
      unit(cp);
    } else {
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
  auto at = [&bytes](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8);
  };
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t v = at(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        i += 2;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? wchar_t(0xFFFD) : static_cast<wchar_t>(u));
  }
  if (i < bytes.size()) out.push_back(0xFFFD);
  return out;
}

KstStatus InitUAConv(UAConvSlots* slots) {
  if (!slots) return KST_E_INVALID_ARG;
  if (!uaconv_SystemIsUtf8()) {
    Iconv probe(plocale_CodesetName(), "WCHAR_T");
    if (!probe.ok()) return KST_E_FAIL;
  }
  int32_t (*utoa)(const wchar_t*, char*, int32_t) = &StandardUtoA;
  int32_t (*atou)(const char*, wchar_t*, int32_t) = &StandardAtoU;
  slots->pfnStandardUtoA = utoa;
  slots->pfnStandardAtoU = atou;
  return KST_OK;
}
