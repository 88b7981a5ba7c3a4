// The exchange's wire helpers: status mapping, answer frames, acknowledgements, base64, pins.
#include "libs/spipe/wire.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

#include "libs/sign/sign.h"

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
  for (size_t i = 0; i < SPW_ID_BYTES; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
}

uint64_t spw_GetId(const uint8_t in[SPW_ID_BYTES]) {
  uint64_t v = 0;
  for (size_t i = SPW_ID_BYTES; i-- > 0;) v = (v << 8) | in[i];
  return v;
}

std::string spw_FormatAck(const std::vector<SpwAck>& acks) {
  std::string s;
  for (const auto& a : acks) s += std::to_string(a.nId) + (a.bAccepted ? " 1\n" : " 0\n");
  return s;
}

KstStatus spw_ParseAck(std::string_view text, size_t maxLines, std::vector<SpwAck>* out) {
  std::vector<SpwAck> acks;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos || acks.size() >= maxLines) return KST_E_CORRUPT;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 2 != line.size()) return KST_E_CORRUPT;
    SpwAck a;
    auto r = std::from_chars(line.data(), line.data() + sp, a.nId);
    if (r.ec != std::errc() || r.ptr != line.data() + sp || a.nId == 0) return KST_E_CORRUPT;
    if (line[sp + 1] != '0' && line[sp + 1] != '1') return KST_E_CORRUPT;
    a.bAccepted = line[sp + 1] == '1';
    acks.push_back(a);
  }
  *out = std::move(acks);
  return KST_OK;
}

std::string spw_Base64(const uint8_t* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

bool spw_Unbase64(std::string_view text, std::vector<uint8_t>* out) {
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) return false;
  std::vector<uint8_t> buf(text.size() / 4 * 3);
  int len = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  buf.resize(static_cast<size_t>(len) - pad);
  *out = std::move(buf);
  return true;
}

std::string spw_PinOfKey(const uint8_t* der, size_t n) {
  uint8_t digest[QRVSIGN_SHA256_BYTES];
  if (kst_failed(qrvsign_Sha256(der, n, digest))) return {};
  return "sha256//" + spw_Base64(digest, sizeof digest);
}

bool spw_IsGuid(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
