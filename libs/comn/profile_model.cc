// Parsing, lookup, editing and writing back of the parsed profile form (profile_model.h).
// Lines are classified on their decoded wide text, so code pages whose second bytes look like
// '[' or ']' are not misread.
#include "libs/comn/profile_model.h"

#include "common/text.h"
#include "libs/uaconv/uaconv.h"

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::wstring decode(const ProfFile& f, std::string_view raw) {
  return f.enc == ProfEncoding::kSystem ? StandardAtoU(raw) : text_Utf8ToWide(raw);
}

std::string encode(const ProfFile& f, std::wstring_view w) {
  return f.enc == ProfEncoding::kSystem ? StandardUtoA(w) : text_WideToUtf8(w);
}

enum class Kind { kOther, kHeader, kKey };

// Classifies one decoded line; fills name (and value for a key line).
Kind classify(std::wstring_view line, std::wstring_view* name, std::wstring_view* value) {
  std::wstring_view t = text_Trim(line);
  if (t.empty() || t[0] == L';') return Kind::kOther;
  if (t[0] == L'[') {
    size_t close = t.rfind(L']');
    if (close != std::wstring_view::npos) {
      *name = text_Trim(t.substr(1, close - 1));
      return Kind::kHeader;
    }
  }
  size_t eq = t.find(L'=');
  if (eq == std::wstring_view::npos) return Kind::kOther;
  *name = text_Trim(t.substr(0, eq));
  *value = prof_CleanValue(t.substr(eq + 1));
  return Kind::kKey;
}

void add_key_line(ProfFile* f, uint32_t blockIdx, std::wstring_view name, std::wstring_view value) {
  ProfBlock& b = f->blocks[blockIdx];
  ProfSection& s = f->sections[b.sFolded];
  ProfLine& line = b.lines.back();
  auto [it, fresh] = s.index.try_emplace(text_FoldCase(name), static_cast<uint32_t>(s.keys.size()));
  if (fresh) {
    line.nKey = static_cast<int32_t>(s.keys.size());
    s.keys.push_back(ProfKey{std::wstring(name), std::wstring(value), blockIdx,
                             static_cast<uint32_t>(b.lines.size() - 1), false});
  } else {
    line.nKey = PROF_LINE_HIDDEN;
  }
  b.nInsertAt = b.lines.size();
}

uint32_t open_block(ProfFile* f, std::wstring_view name, std::string raw, uint8_t eol) {
  ProfBlock b;
  b.bHeader = true;
  b.sHeaderRaw = std::move(raw);
  b.nHeaderEol = eol;
  b.sFolded = text_FoldCase(name);
  uint32_t idx = static_cast<uint32_t>(f->blocks.size());
  ProfSection& s = f->sections[b.sFolded];
  if (s.blocks.empty()) s.sName = std::wstring(name);
  s.blocks.push_back(idx);
  f->blocks.push_back(std::move(b));
  return idx;
}

const char* eol_text(uint8_t eol) { return eol == 2 ? "\r\n" : eol == 1 ? "\n" : ""; }

}  // namespace

std::wstring_view prof_CleanValue(std::wstring_view v) {
  v = text_Trim(v);
  if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return v;
}

void prof_Parse(std::string_view bytes, ProfFile* f) {
  *f = ProfFile();
  f->blocks.emplace_back();
  std::string converted;
  if (uaconv_HasUtf16Bom(bytes)) {
    f->enc = ProfEncoding::kUtf16;
    converted = text_WideToUtf8(uaconv_Utf16ToWide(bytes));
    bytes = converted;
  } else {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      f->bUtf8Bom = true;
      bytes.remove_prefix(3);
    }
    if (!valid_utf8(bytes)) f->enc = ProfEncoding::kSystem;
  }
  bool eolSeen = false;
  uint32_t cur = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view raw;
    uint8_t eol = 0;
    if (nl == std::string_view::npos) {
      raw = bytes.substr(pos);
      pos = bytes.size();
    } else {
      raw = bytes.substr(pos, nl - pos);
      eol = 1;
      if (!raw.empty() && raw.back() == '\r') {
        raw.remove_suffix(1);
        eol = 2;
      }
      pos = nl + 1;
    }
    if (eol && !eolSeen) {
      f->nNewEol = eol;
      eolSeen = true;
    }
    std::wstring wide = decode(*f, raw);
    std::wstring_view name, value;
    Kind k = classify(wide, &name, &value);
    if (k == Kind::kHeader) {
      cur = open_block(f, name, std::string(raw), eol);
      continue;
    }
    f->blocks[cur].lines.push_back(ProfLine{std::string(raw), eol, false, PROF_LINE_OTHER});
    // Key lines before the first section belong to no section and are kept as unknown lines.
    if (k == Kind::kKey && cur != 0) add_key_line(f, cur, name, value);
  }
}

namespace {

// A block in disk form. A line without terminator that another line follows gets the file's
// terminator for added lines; *endsOpen says whether the block's last line has none, so the
// next block written after it can start with one.
void build_block(const ProfFile& f, const ProfBlock& b, std::string* out, bool* endsOpen, bool* any) {
  out->clear();
  bool needEol = false;
  *any = false;
  auto put = [&](const std::string& raw, uint8_t eol) {
    if (needEol) *out += eol_text(f.nNewEol);
    *out += raw;
    *out += eol_text(eol);
    needEol = eol == 0;
    *any = true;
  };
  if (b.bHeader) put(b.sHeaderRaw, b.nHeaderEol);
  for (const ProfLine& l : b.lines)
    if (!l.bDeleted) put(l.sRaw, l.nEol);
  *endsOpen = needEol;
  // Lines end at character boundaries, so UTF-16 blocks laid end to end are the whole text in
  // UTF-16; the mark is written once, before the first block.
  if (f.enc == ProfEncoding::kUtf16) *out = uaconv_WideToUtf16Bom(text_Utf8ToWide(*out)).substr(2);
}

std::string_view bom_of(const ProfFile& f) {
  if (f.enc == ProfEncoding::kUtf16) return std::string_view("\xFF\xFE", 2);
  return f.bUtf8Bom ? std::string_view("\xEF\xBB\xBF") : std::string_view();
}

std::string_view disk_eol(const ProfFile& f) {
  if (f.enc == ProfEncoding::kUtf16)
    return f.nNewEol == 2 ? std::string_view("\r\0\n\0", 4) : std::string_view("\n\0", 2);
  return eol_text(f.nNewEol);
}

// Lays the blocks' bytes end to end as the file does, a terminator between a block whose last
// line has none and the next block that writes anything.
template <typename BlockBytes>
void assemble(const ProfFile& f, BlockBytes bytesOf, std::vector<std::string_view>* parts) {
  parts->clear();
  if (std::string_view bom = bom_of(f); !bom.empty()) parts->push_back(bom);
  bool open = false;
  for (const ProfBlock& b : f.blocks) {
    if (b.bDeleted || !b.bAny) continue;
    if (open) parts->push_back(disk_eol(f));
    parts->push_back(bytesOf(b));
    open = b.bEndsOpen;
  }
}

}  // namespace

void prof_DiskParts(ProfFile* f, std::vector<std::string_view>* parts) {
  for (ProfBlock& b : f->blocks) {
    if (b.bDeleted || !b.bDirty) continue;
    build_block(*f, b, &b.sBytes, &b.bEndsOpen, &b.bAny);
    b.bDirty = false;
  }
  assemble(*f, [](const ProfBlock& b) { return std::string_view(b.sBytes); }, parts);
}

std::string prof_Serialize(const ProfFile& f) {
  // Fresh copies of the blocks, with their own open-end and emptiness, in a shadow file.
  ProfFile shadow;
  shadow.enc = f.enc;
  shadow.bUtf8Bom = f.bUtf8Bom;
  shadow.nNewEol = f.nNewEol;
  shadow.blocks.resize(f.blocks.size());
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    ProfBlock& c = shadow.blocks[i];
    c.bDeleted = f.blocks[i].bDeleted;
    if (!c.bDeleted) build_block(f, f.blocks[i], &c.sBytes, &c.bEndsOpen, &c.bAny);
  }
  std::vector<std::string_view> parts;
  assemble(shadow, [](const ProfBlock& b) { return std::string_view(b.sBytes); }, &parts);
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

const ProfSection* prof_FindSection(const ProfFile& f, std::wstring_view section) {
  auto it = f.sections.find(text_FoldCase(section));
  return it == f.sections.end() ? nullptr : &it->second;
}

const ProfKey* prof_FindKey(const ProfFile& f, std::wstring_view section, std::wstring_view key) {
  const ProfSection* s = prof_FindSection(f, section);
  if (!s) return nullptr;
  auto it = s->index.find(text_FoldCase(key));
  return it == s->index.end() ? nullptr : &s->keys[it->second];
}

bool prof_SetValue(ProfFile* f, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value) {
  std::wstring line = std::wstring(key) + L"=" + std::wstring(value);
  std::wstring folded = text_FoldCase(section);
  auto sit = f->sections.find(folded);
  if (sit == f->sections.end()) {
    uint32_t idx = open_block(f, section, encode(*f, L"[" + std::wstring(section) + L"]"), f->nNewEol);
    f->blocks[idx].lines.push_back(ProfLine{encode(*f, line), f->nNewEol, false, PROF_LINE_OTHER});
    add_key_line(f, idx, key, prof_CleanValue(value));
    return true;
  }
  ProfSection& s = sit->second;
  std::wstring_view clean = prof_CleanValue(value);
  auto kit = s.index.find(text_FoldCase(key));
  if (kit != s.index.end()) {
    ProfKey& k = s.keys[kit->second];
    if (k.sValue == clean) return false;
    k.sValue = std::wstring(clean);
    f->blocks[k.nBlock].lines[k.nLine].sRaw = encode(*f, k.sName + L"=" + std::wstring(value));
    f->blocks[k.nBlock].bDirty = true;
    return true;
  }
  // A new key goes after the last key line of the section's first block, so the blank lines
  // and comments that close the section stay after it.
  uint32_t bi = s.blocks.front();
  ProfBlock& b = f->blocks[bi];
  size_t at = b.nInsertAt;
  b.lines.insert(b.lines.begin() + static_cast<std::ptrdiff_t>(at),
                 ProfLine{encode(*f, line), f->nNewEol, false, static_cast<int32_t>(s.keys.size())});
  s.index.emplace(text_FoldCase(key), static_cast<uint32_t>(s.keys.size()));
  s.keys.push_back(ProfKey{std::wstring(key), std::wstring(clean), bi, static_cast<uint32_t>(at), false});
  b.nInsertAt = at + 1;
  b.bDirty = true;
  return true;
}

bool prof_DeleteKey(ProfFile* f, std::wstring_view section, std::wstring_view key) {
  auto sit = f->sections.find(text_FoldCase(section));
  if (sit == f->sections.end()) return false;
  ProfSection& s = sit->second;
  std::wstring fk = text_FoldCase(key);
  auto kit = s.index.find(fk);
  if (kit == s.index.end()) return false;
  ProfKey& k = s.keys[kit->second];
  k.bDeleted = true;
  f->blocks[k.nBlock].lines[k.nLine].bDeleted = true;
  f->blocks[k.nBlock].bDirty = true;
  s.index.erase(kit);
  // Shadowed copies of the key go too, or the next parse would bring the key back.
  for (uint32_t bi : s.blocks) {
    for (ProfLine& l : f->blocks[bi].lines) {
      if (l.bDeleted || l.nKey != PROF_LINE_HIDDEN) continue;
      std::wstring wide = decode(*f, l.sRaw);
      std::wstring_view name, value;
      if (classify(wide, &name, &value) == Kind::kKey && text_FoldCase(name) == fk) {
        l.bDeleted = true;
        f->blocks[bi].bDirty = true;
      }
    }
  }
  return true;
}

bool prof_DeleteSection(ProfFile* f, std::wstring_view section) {
  auto sit = f->sections.find(text_FoldCase(section));
  if (sit == f->sections.end()) return false;
  for (uint32_t bi : sit->second.blocks) f->blocks[bi].bDeleted = true;
  f->sections.erase(sit);
  return true;
}

std::vector<std::wstring> prof_SectionNames(const ProfFile& f) {
  std::vector<std::wstring> out;
  for (uint32_t i = 1; i < f.blocks.size(); ++i) {
    const ProfBlock& b = f.blocks[i];
    if (b.bDeleted) continue;
    auto it = f.sections.find(b.sFolded);
    if (it != f.sections.end() && it->second.blocks.front() == i) out.push_back(it->second.sName);
  }
  return out;
}

std::vector<const ProfKey*> prof_Keys(const ProfFile& f, const ProfSection& s) {
  std::vector<const ProfKey*> out;
  for (uint32_t bi : s.blocks)
    for (const ProfLine& l : f.blocks[bi].lines)
      if (!l.bDeleted && l.nKey >= 0) out.push_back(&s.keys[static_cast<size_t>(l.nKey)]);
  return out;
}
