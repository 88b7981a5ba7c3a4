// The text form of registry values that `kstreg get` prints and `kstreg export` / `import`
// exchange (format described in docs/registry.md). Pure text work: no registry access.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KstregValue {
  std::wstring szName;
  uint32_t nType = 0;
  std::string data;  // the value's bytes as the registry holds them
};

struct KstregKeyBlock {
  std::wstring szPath;  // relative to HKEY_LOCAL_MACHINE; empty is the root itself
  std::vector<KstregValue> values;
};

// "NAME=TYPE:VALUE" (no line end), names and text escaped so that the line reads back.
std::string kstreg_FormatValueLine(const KstregValue& v);
// "[PATH]".
std::string kstreg_FormatKeyLine(std::wstring_view path);
// The value alone, for `get KEY NAME`: text as it is, numbers in decimal, binary in hex.
std::string kstreg_FormatValuePlain(const KstregValue& v);

// Parses a whole export text. On failure returns false with *error = "line N: why" and
// *blocks unspecified.
bool kstreg_ParseExport(std::string_view text, std::vector<KstregKeyBlock>* blocks, std::string* error);

// The bytes of a value given on the command line for type "sz", "dword", "qword" or
// "binary"; false when the text does not fit the type (*error says why).
bool kstreg_ParseTypedValue(std::string_view type, std::string_view text, uint32_t* regType,
                            std::string* data, std::string* error);

// Lower-case hex digits of the bytes.
std::string kstreg_Hex(std::string_view bytes);
