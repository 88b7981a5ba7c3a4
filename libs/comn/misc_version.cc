// Version stamps of library files: a small reader of ELF64 little-endian section headers that
// finds the ".note.kst.version" note, and of PE section tables (Windows programs and DLLs) that
// finds the same note in the section ".kstver" (libs/comn/plugin_version.h). The file is read through
// the standard library's streams; every offset and size from the file is checked against the
// file's length before it is used, so a damaged or hostile file only fails.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "libs/comn/misc.h"
#include "libs/comn/plugin_version.h"
#include "platform/file.h"

namespace {

constexpr uint64_t kMaxNoteSection = 64 * 1024;
constexpr uint64_t kMaxStringTable = 1024 * 1024;
constexpr uint32_t kMaxSections = 65000;
constexpr uint32_t kSectionNoBits = 8;  // SHT_NOBITS: no bytes in the file

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

class FileReader {
 public:
  explicit FileReader(const std::string& path) {
    ok_ = pfile_Open(path, PFILE_OPEN_READ, &f_) == KST_OK && pfile_Size(f_.get(), &size_) == KST_OK;
  }
  bool ok() const { return ok_; }
  // Reads [offset, offset + n) into out; false when it lies outside the file.
  bool Read(uint64_t offset, uint64_t n, std::vector<uint8_t>* out) {
    if (offset > size_ || n > size_ - offset) return false;
    out->resize(static_cast<size_t>(n));
    size_t done = 0;
    while (done < n) {
      size_t got = 0;
      if (pfile_ReadAt(f_.get(), offset + done, out->data() + done, n - done, &got) != KST_OK || got == 0)
        return false;
      done += got;
    }
    return true;
  }

 private:
  PFilePtr f_;
  uint64_t size_ = 0;
  bool ok_ = false;
};

struct Section {
  uint32_t nName, nType;
  uint64_t nOffset, nSize;
};

// The version text of the first "KST" note in the section bytes, or "" when there is none.
std::string FindNoteText(const std::vector<uint8_t>& bytes) {
  size_t pos = 0;
  auto pad = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
  while (bytes.size() - pos >= 12) {
    uint32_t nameSize = Get32(&bytes[pos]);
    uint32_t descSize = Get32(&bytes[pos + 4]);
    uint32_t type = Get32(&bytes[pos + 8]);
    uint64_t rest = bytes.size() - pos - 12;
    if (pad(nameSize) > rest || pad(descSize) > rest - pad(nameSize)) break;
    const char* name = reinterpret_cast<const char*>(&bytes[pos + 12]);
    const char* desc = name + pad(nameSize);
    if (type == KST_VERSION_NOTE_TYPE && nameSize == sizeof(KST_VERSION_NOTE_OWNER) &&
        std::memcmp(name, KST_VERSION_NOTE_OWNER, sizeof(KST_VERSION_NOTE_OWNER)) == 0) {
      return std::string(desc, strnlen(desc, descSize));
    }
    pos += 12 + pad(nameSize) + pad(descSize);
  }
  return {};
}

// The note of a PE image: the section table follows the COFF header, each entry 40 bytes (the
// name in 8 bytes, zero-padded; the size in memory at 8; the size and offset in the file at 16
// and 20). The file's bytes of a section may be padded past its size in memory.
KstStatus ReadPeNote(FileReader& f, const std::vector<uint8_t>& h, std::string* text) {
  uint32_t pe = Get32(&h[0x3C]);
  std::vector<uint8_t> coff;
  if (!f.Read(pe, 24, &coff) || std::memcmp(coff.data(), "PE\0\0", 4) != 0) return KST_E_FAIL;
  uint32_t count = Get16(&coff[6]);
  uint32_t optional = Get16(&coff[20]);
  std::vector<uint8_t> table;
  if (count == 0 || !f.Read(uint64_t{pe} + 24 + optional, uint64_t{count} * 40, &table))
    return KST_E_FAIL;
  char wanted[8] = {};
  std::memcpy(wanted, KST_VERSION_PE_SECTION, sizeof(KST_VERSION_PE_SECTION) - 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = &table[size_t{i} * 40];
    if (std::memcmp(e, wanted, sizeof wanted) != 0) continue;
    uint64_t size = Get32(e + 16);
    if (Get32(e + 8) != 0 && Get32(e + 8) < size) size = Get32(e + 8);
    if (size > kMaxNoteSection) return KST_E_FAIL;
    std::vector<uint8_t> bytes;
    if (!f.Read(Get32(e + 20), size, &bytes)) return KST_E_FAIL;
    *text = FindNoteText(bytes);
    return text->empty() ? KST_E_FAIL : KST_OK;
  }
  return KST_E_FAIL;
}

KstStatus ReadVersionNote(const wchar_t* path, std::string* text) {
  FileReader f{text_WideToUtf8(path)};
  if (!f.ok()) return KST_E_NOT_FOUND;
  std::vector<uint8_t> h;
  if (!f.Read(0, 64, &h)) return KST_E_FAIL;
  if (h[0] == 'M' && h[1] == 'Z') return ReadPeNote(f, h, text);
  if (std::memcmp(h.data(), "\x7f" "ELF", 4) != 0 || h[4] != 2 /* 64-bit */ ||
      h[5] != 1 /* little endian */)
    return KST_E_FAIL;
  uint64_t shoff = Get64(&h[0x28]);
  uint16_t shentsize = Get16(&h[0x3A]);
  uint32_t shnum = Get16(&h[0x3C]);
  uint32_t shstrndx = Get16(&h[0x3E]);
  if (shentsize < 64 || shnum == 0 || shnum > kMaxSections || shstrndx >= shnum) return KST_E_FAIL;
  std::vector<uint8_t> raw;
  if (!f.Read(shoff, uint64_t{shnum} * shentsize, &raw)) return KST_E_FAIL;
  std::vector<Section> sections(shnum);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint8_t* p = &raw[size_t{i} * shentsize];
    sections[i] = {Get32(p), Get32(p + 4), Get64(p + 24), Get64(p + 32)};
  }
  const Section& strtab = sections[shstrndx];
  if (strtab.nSize > kMaxStringTable) return KST_E_FAIL;
  std::vector<uint8_t> names;
  if (!f.Read(strtab.nOffset, strtab.nSize, &names)) return KST_E_FAIL;
  const std::string_view wanted = KST_VERSION_NOTE_SECTION;
  for (const Section& s : sections) {
    if (s.nType == kSectionNoBits || s.nName >= names.size()) continue;
    const char* name = reinterpret_cast<const char*>(&names[s.nName]);
    if (std::string_view(name, strnlen(name, names.size() - s.nName)) != wanted) continue;
    if (s.nSize > kMaxNoteSection) return KST_E_FAIL;
    std::vector<uint8_t> bytes;
    if (!f.Read(s.nOffset, s.nSize, &bytes)) return KST_E_FAIL;
    *text = FindNoteText(bytes);
    return text->empty() ? KST_E_FAIL : KST_OK;
  }
  return KST_E_FAIL;
}

// "2.01.3" -> "2.1.3.0"; "" when the text is not one to four numbers of 0..65535.
std::string NumericForm(std::string_view text) {
  uint32_t parts[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    std::string_view part = text.substr(start, i - start);
    if (part.empty() || count == 4) return {};
    uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + static_cast<uint32_t>(c - '0');
      if (v > 65535) return {};
    }
    parts[count++] = v;
    start = i + 1;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

KstStatus Give(const std::string& text, wchar_t* buffer, size_t room) {
  std::wstring w = text_Utf8ToWide(text);
  if (w.size() + 1 > room) return KST_E_MORE_DATA;
  text_CopyBounded(buffer, room, w);
  return KST_OK;
}

KstStatus VersionStamp(const wchar_t* path, wchar_t* buffer, size_t room, bool numeric) {
  if (!path || !buffer) return KST_E_INVALID_ARG;
  if (room > 0) buffer[0] = 0;
  std::string text;
  KstStatus s;
  try {
    s = ReadVersionNote(path, &text);
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
  if (kst_failed(s)) return s;
  if (numeric) {
    text = NumericForm(text);
    if (text.empty()) return KST_E_CORRUPT;
  }
  return Give(text, buffer, room);
}

}  // namespace

KstStatus qrvmcomn_GetFileResourceVersionStamp(const wchar_t* path, wchar_t* buffer, size_t room) {
  return VersionStamp(path, buffer, room, true);
}

KstStatus qrvmcomn_GetFileResourceStringVersionStamp(const wchar_t* path, wchar_t* buffer,
                                                     size_t room) {
  return VersionStamp(path, buffer, room, false);
}
