/*
 * Works on plain strings and rows without any window type, so both tray views can use it. A view
 * passes each arriving text through traylog_OneLine before storing it, and traylog_FormatRows
 * relies on that, since it does not look for line breaks itself.
 */
#include "tray/tray_logrules.h"

#include "common/text.h"
#include "libs/uaconv/uaconv.h"

namespace {

// The cut counts wide characters before the conversion, so the resulting bytes can outnumber
// maxChars.
std::string Bytes(const std::wstring& s, size_t maxChars) {
  return StandardUtoA(s.substr(0, maxChars));
}

}  // namespace

std::wstring traylog_OneLine(std::wstring text) {
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the CR of a CR LF pair, so the pair gives one blank and not two.
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    out += (text[i] == L'\r' || text[i] == L'\n') ? L' ' : text[i];
  }
  return out;
}

std::string traylog_FormatRows(const std::vector<TrayLogRow>& rows) {
  std::string out;
  for (const TrayLogRow& r : rows) {
    out += Bytes(r.szDate, TRAY_LOG_STAMP_CHARS);
    out += '\t';
    out += Bytes(r.szTime, TRAY_LOG_STAMP_CHARS);
    out += '\t';
    out += Bytes(r.szText, TRAY_LOG_TEXT_CHARS);
    out += "\r\n";
  }
  return out;
}

std::vector<std::pair<std::wstring, std::wstring>> traylog_FilterPieces(const std::wstring& pieces) {
  std::vector<std::wstring> parts;
  size_t pos = 0;
  for (;;) {
    size_t bar = pieces.find(L'|', pos);
    parts.push_back(pieces.substr(pos, bar == std::wstring::npos ? std::wstring::npos : bar - pos));
    if (bar == std::wstring::npos) break;
    pos = bar + 1;
  }
  std::vector<std::pair<std::wstring, std::wstring>> out;
  // Steps by whole pairs, so a part without a partner is dropped: "A|b|" splits into "A", "b" and
  // an empty part, and only the first two are used.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::wstring name(text_Trim(std::wstring_view(parts[i]))), pattern(text_Trim(std::wstring_view(parts[i + 1])));
    if (!name.empty() && !pattern.empty()) out.emplace_back(name, pattern);
  }
  return out;
}
