// Reading received event files.
#include "server/events.h"

#include <cstdio>
#include <string>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "libs/uaconv/uaconv.h"

namespace {

// Turns the bytes of a received event file into text fields and a checksum verdict. srv_ReadEvent
// looks each field up in the bytes as received, while Check edits a copy of its own, so removing
// keys there cannot disturb the fields. A failed lookup gives an empty field, not an error.
std::string Value(const std::string& bytes, const wchar_t* section, const wchar_t* key) {
  std::wstring v;
  if (qrvmcomn_GetProfileStringInBytes(bytes, section, key, &v) < 0) return {};
  return text_WideToUtf8(v);
}

std::string IsoTime(const std::string& t) {
  int y, mo, d, h, mi, s;
  char tail;
  // The trailing %c catches leftover text: "2002 3 9 15:30:05" fills six items and is rewritten,
  // one more character makes seven and the text returns unchanged.
  if (std::sscanf(t.c_str(), "%d %d %d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return t;
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
  return b;
}

SrvEventCrc Check(const std::string& data) {
  std::string bytes = uaconv_HasUtf16Bom(data) ? StandardUtoA(uaconv_Utf16ToWide(data)) : data;
  std::wstring stored;
  if (qrvmcomn_GetProfileStringInBytes(bytes, L"General", L"CRC", &stored) < 0) return SrvEventCrc::kNone;
  // A null value removes the key. CRC has to be read before this, as the sum covers only what
  // remains.
  for (const wchar_t* key : {L"CRC", L"EventSent", L"DeleteFailed"})
    if (qrvmcomn_WriteProfileStringInBytes(&bytes, L"General", key, nullptr) < 0) return SrvEventCrc::kBad;
  uint32_t crc = 0;
  if (qrvmcomn_CrcBuffer(bytes.data(), bytes.size(), &crc) != 0) return SrvEventCrc::kBad;
  // Compared as decimal text, so a stored sum with leading zeros counts as bad.
  return std::to_wstring(crc) == stored ? SrvEventCrc::kOk : SrvEventCrc::kBad;
}

}  // namespace

SrvEventFields srv_ReadEvent(const std::string& data) {
  SrvEventFields f;
  f.sTime = IsoTime(Value(data, L"QRVStandardMIB", L"GMTTime"));
  f.sEventId = Value(data, L"General", L"EventID");
  f.sSeverity = Value(data, L"QRVStandardMIB", L"Severity");
  f.sText = Value(data, L"QRVStandardMIB", L"LongDescript");
  f.sParameters = Value(data, L"AppStandardMIB", L"Parameters");
  f.eCrc = Check(data);
  return f;
}

const char* srv_EventCrcText(SrvEventCrc c) {
  switch (c) {
    case SrvEventCrc::kOk: return "ok";
    case SrvEventCrc::kBad: return "bad";
    case SrvEventCrc::kNone: break;
  }
  return "none";
}
