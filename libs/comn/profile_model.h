// The parsed form of one profile file, private to the profile engine (profile.cc).
// A file is kept as its original lines, grouped in blocks (the lines before the first header,
// then one block per section header), plus a hash index of folded section and key names, so a
// lookup is two hash probes and a rewrite changes only the lines it touches; every other line
// goes back to disk byte for byte. Each block also keeps its bytes in the file's disk form, so
// writing a file re-encodes only the blocks an edit touched and hands the rest to the kernel
// as they are. Not thread-safe: the engine's mutex guards every ProfFile.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class ProfEncoding : uint8_t {
  kUtf8,    // lines held as UTF-8, written back as UTF-8
  kSystem,  // not valid UTF-8: lines held and written back in the system code page
  kUtf16,   // began with FF FE: lines held as UTF-8, written back as UTF-16LE with the mark
};

constexpr int32_t PROF_LINE_OTHER = -1;   // blank, comment or unknown line
constexpr int32_t PROF_LINE_HIDDEN = -2;  // a key line shadowed by an earlier one of the same key

struct ProfLine {
  std::string sRaw;          // the line in the held byte form, without its terminator
  uint8_t nEol = 0;          // 0 none (last line), 1 "\n", 2 "\r\n"
  bool bDeleted = false;
  int32_t nKey = PROF_LINE_OTHER;  // >= 0: the index of the key in its ProfSection
};

struct ProfBlock {
  bool bHeader = false;      // false only for the lines before the first section
  bool bDeleted = false;
  std::string sHeaderRaw;
  uint8_t nHeaderEol = 0;
  std::wstring sFolded;      // folded section name
  std::vector<ProfLine> lines;
  size_t nInsertAt = 0;      // new keys go here: after the block's last key line
  // The block in disk form (header and lines with their terminators), valid unless bDirty.
  // An edit of a line sets bDirty; prof_DiskParts rebuilds dirty blocks.
  bool bDirty = true;
  bool bEndsOpen = false;    // the last line has no terminator
  bool bAny = false;         // the block has a header or a line
  std::string sBytes;
};

struct ProfKey {
  std::wstring sName;        // as first written, blanks dropped
  std::wstring sValue;       // blanks and matching quotes dropped
  uint32_t nBlock = 0;
  uint32_t nLine = 0;
  bool bDeleted = false;
};

struct ProfSection {
  std::wstring sName;
  std::vector<uint32_t> blocks;  // every block of this name, in file order; new keys go to the first
  std::vector<ProfKey> keys;
  std::unordered_map<std::wstring, uint32_t> index;  // folded key -> keys[]
};

struct ProfFile {
  ProfEncoding enc = ProfEncoding::kUtf8;
  bool bUtf8Bom = false;
  uint8_t nNewEol = 2;           // terminator of added lines: the file's first, else "\r\n"
  std::vector<ProfBlock> blocks;  // blocks[0]: the lines before the first section
  std::unordered_map<std::wstring, ProfSection> sections;  // by folded name
};

// Builds the parsed form of a file's bytes. Never fails: what is not a header or a key line is
// kept as an unknown line.
void prof_Parse(std::string_view bytes, ProfFile* out);
// The file's bytes, in the form it was read in, as consecutive parts: views of the blocks'
// stored bytes (rebuilt first where an edit touched them) and of constant text, valid until the
// next edit of f. Work is in proportion to the touched blocks and the number of blocks.
void prof_DiskParts(ProfFile* f, std::vector<std::string_view>* parts);
// The same bytes in one string, built afresh from the lines (the stored block bytes unused).
std::string prof_Serialize(const ProfFile& f);

const ProfSection* prof_FindSection(const ProfFile& f, std::wstring_view section);
const ProfKey* prof_FindKey(const ProfFile& f, std::wstring_view section, std::wstring_view key);

// Edits; names must already be trimmed and valid. Each gives true when the file changed.
bool prof_SetValue(ProfFile* f, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value);
bool prof_DeleteKey(ProfFile* f, std::wstring_view section, std::wstring_view key);
bool prof_DeleteSection(ProfFile* f, std::wstring_view section);

// Names in file order, each once.
std::vector<std::wstring> prof_SectionNames(const ProfFile& f);
std::vector<const ProfKey*> prof_Keys(const ProfFile& f, const ProfSection& s);

// The value a "key=value" line's right-hand side reads as: blanks and matching quotes dropped.
std::wstring_view prof_CleanValue(std::wstring_view v);
