// The exchange's wire helpers: status mapping, answer frames, acknowledgements, base64, pins.
#include "libs/spipe/wire.h"

#include <cctype>
#include <charconv>

#include "libs/sign/sign.h"

// 422 and 413 give the same result, so the caller can't tell an oversized package from a rejected
// one by it; an unlisted status such as 500 becomes KST_E_FAIL.
KstStatus spw_ResultOfHttpStatus(long status) {
  switch (status) {
    case SPW_HTTP_OK: return KST_SP_SUCCESS;
    case SPW_HTTP_IDENTITY: return KST_SP_E_IDENTITY;
    case SPW_HTTP_REFUSED:
    case SPW_HTTP_TOO_LARGE: return KST_SP_E_REFUSED;
    default: return KST_E_FAIL;
  }
}

void spw_PutId(uint64_t id, uint8_t out[SPW_ID_BYTES]) {
  // The shifts fix the byte order whatever the host's: id 0x0102 is written as 02 01 and six zero
  // bytes.
  for (size_t i = 0; i < SPW_ID_BYTES; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
}

uint64_t spw_GetId(const uint8_t in[SPW_ID_BYTES]) {
  uint64_t v = 0;
  // The test compares before it decrements, so the unsigned index runs from 7 down to 0 inside the
  // body.
  for (size_t i = SPW_ID_BYTES; i-- > 0;) v = (v << 8) | in[i];
  return v;
}

// Ids 7 (accepted) and 9 (not) give "7 1\n9 0\n". An empty list gives empty text, which
// spw_ParseAck reads back as an empty list.
std::string spw_FormatAck(const std::vector<SpwAck>& acks) {
  std::string s;
  for (const auto& a : acks) s += std::to_string(a.nId) + (a.bAccepted ? " 1\n" : " 0\n");
  return s;
}

// Lines collect in a local vector, so *out changes only when the whole text has passed. Repeated
// ids are kept as they come.
KstStatus spw_ParseAck(std::string_view text, size_t maxLines, std::vector<SpwAck>* out) {
  std::vector<SpwAck> acks;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    // A last line without its newline counts as cut off. The limit is tested before the line is
    // parsed, so exactly maxLines lines still pass.
    if (eol == std::string_view::npos || acks.size() >= maxLines) return KST_E_CORRUPT;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    size_t sp = line.find(' ');
    // Exactly one character must follow the first space, as in "12 1" (sp 2, size 4); this also
    // keeps line[sp + 1] in range below.
    if (sp == std::string_view::npos || sp + 2 != line.size()) return KST_E_CORRUPT;
    SpwAck a;
    auto r = std::from_chars(line.data(), line.data() + sp, a.nId);
    // An id over 64 bits shows in ec, and the ptr test rejects digits followed by something else,
    // as in "12x 1".
    if (r.ec != std::errc() || r.ptr != line.data() + sp || a.nId == 0) return KST_E_CORRUPT;
    if (line[sp + 1] != '0' && line[sp + 1] != '1') return KST_E_CORRUPT;
    a.bAccepted = line[sp + 1] == '1';
    acks.push_back(a);
  }
  *out = std::move(acks);
  return KST_OK;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string spw_Base64(const uint8_t* data, size_t n) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need 8.
  out.reserve(4 * ((n + 2) / 3));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    // Absent bytes leave zero bits in v and "=" in the text: the single byte 0x4D gives "TQ==".
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
  return out;
}

bool spw_Unbase64(std::string_view text, std::vector<uint8_t>* out) {
  // Empty text passes and decodes to no bytes; the upper bound is 1 MiB of text.
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) return false;
  std::vector<uint8_t> buf;
  buf.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // "=" only at the end: "xx==" or "xxx=".
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // "xx=x" also counts one "=", but in the third place.
    if (pad == 1 && text[i + 2] == '=') return false;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding adds zero bits; a "=" anywhere else gets -1 from Base64Value and fails the whole
      // text.
      int d = k >= 4 - pad ? 0 : Base64Value(text[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    buf.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) buf.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) buf.push_back(static_cast<uint8_t>(v));
  }
  *out = std::move(buf);
  return true;
}

std::string spw_PinOfKey(const uint8_t* der, size_t n) {
  uint8_t digest[QRVSIGN_SHA256_BYTES];
  // A failed hash gives an empty string, which no real pin can equal.
  if (kst_failed(qrvsign_Sha256(der, n, digest))) return {};
  return "sha256//" + spw_Base64(digest, sizeof digest);
}

namespace {

// One DER element at *p: its tag, its contents [*body, *body + *len); *p moves past it.
bool TakeElement(const uint8_t** p, const uint8_t* end, uint8_t* tag, const uint8_t** body,
                 size_t* len) {
  // Reading goes through a copy, so *p stays put on failure, though *tag may already be
  // overwritten.
  const uint8_t* q = *p;
  if (end - q < 2) return false;
  *tag = *q++;
  size_t n = *q++;
  // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length bytes
  // that follow, so 82 01 0A means 266. A count of zero (BER's indefinite length) is refused.
  if (n & 0x80) {
    size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - q) < bytes) return false;
    n = 0;
    while (bytes--) n = (n << 8) | *q++;
  }
  // Comparing with the bytes left, rather than adding n to q first, avoids forming a pointer
  // beyond the buffer.
  if (static_cast<size_t>(end - q) < n) return false;
  *body = q;
  *len = n;
  *p = q + n;
  return true;
}

constexpr uint8_t kSequence = 0x30;

}  // namespace

bool spw_KeyOfCertificate(const uint8_t* der, size_t n, std::vector<uint8_t>* spki) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
  //                               validity, subject, subjectPublicKeyInfo, ... }
  const uint8_t* p = der;
  const uint8_t* end = der + n;
  uint8_t tag = 0;
  const uint8_t* body = nullptr;
  size_t len = 0;
  if (!der || !TakeElement(&p, end, &tag, &body, &len) || tag != kSequence) return false;
  p = body;
  // Narrowing end to the parent's contents keeps the elements inside from reaching past it.
  end = body + len;
  if (!TakeElement(&p, end, &tag, &body, &len) || tag != kSequence) return false;
  p = body;
  end = body + len;
  if (!TakeElement(&p, end, &tag, &body, &len)) return false;
  // When the version is present, the next element replaces it in tag, so the serialNumber test
  // below serves both layouts.
  if (tag == 0xA0 && !TakeElement(&p, end, &tag, &body, &len)) return false;
  if (tag != 0x02) return false;  // serialNumber
  for (int i = 0; i < 4; ++i)     // signature, issuer, validity, subject
    if (!TakeElement(&p, end, &tag, &body, &len) || tag != kSequence) return false;
  // body would point past the element's header; the pin covers tag and length too, so the start is
  // kept before the call.
  const uint8_t* start = p;
  if (!TakeElement(&p, end, &tag, &body, &len) || tag != kSequence) return false;
  spki->assign(start, p);
  return true;
}

bool spw_IsGuid(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // After the brace, groups of 8, 4, 4 and 4 digits put the dashes at 9, 14, 19 and 24.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
