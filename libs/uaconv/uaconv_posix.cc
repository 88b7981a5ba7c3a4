// The code-page conversions of uaconv.h through the C library's iconv (UTF-8 by hand: it needs
// no tables). A converter is opened per call: iconv descriptors carry state and must not be
// shared between threads, and glibc caches the loaded tables itself.
#include <iconv.h>

#include <cerrno>

#include "common/text.h"
#include "libs/uaconv/uaconv.h"
#include "libs/uaconv/uaconv_backend.h"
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

bool uaconv_SystemConverterReady() {
  if (uaconv_SystemIsUtf8()) return true;
  Iconv probe(plocale_CodesetName(), "WCHAR_T");
  return probe.ok();
}
