// Arbitrary bytes as a profile file: reading must not crash or hang, and rewriting the file (a
// key added in a new section, then that section removed) must keep every (section, key, value)
// that a parse of the original gave, also when the rewritten file is parsed afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"

namespace fs = std::filesystem;

namespace {

using Triples = std::map<std::pair<std::wstring, std::wstring>, std::wstring>;

const std::wstring& file_path() {
  static const std::wstring path = [] {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kst-profile-fuzz-" + std::to_string(rd()));
    fs::create_directories(dir);
    return (dir / "f.ini").wstring();
  }();
  return path;
}

Triples read_all(const std::wstring& file) {
  Triples out;
  std::vector<std::wstring> sections;
  if (qrvmcomn_ReadProfileSectionNames(file.c_str(), &sections) < 0) abort();
  for (const std::wstring& s : sections) {
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    // A name holding a NUL cannot be passed through the C-string interface; skip it.
    if (s.find(L'\0') != std::wstring::npos) continue;
    if (qrvmcomn_ReadProfileSection(s.c_str(), file.c_str(), &keys) < 0) abort();
    for (auto& [k, v] : keys) {
      out.emplace(std::make_pair(s, k), v);
      if (k.find(L'\0') != std::wstring::npos) continue;
      wchar_t buf[300];
      int32_t r = qrvmcomn_GetProfileStringW(s.c_str(), k.c_str(), L"", buf, 300, file.c_str());
      if (r < 0 || (v.size() < 299 && std::wstring(buf, static_cast<size_t>(r)) != v)) abort();
    }
  }
  return out;
}

}  // namespace

namespace {

int Run(const uint8_t* data, size_t size) {
  const std::wstring& file = file_path();
  std::ofstream(fs::path(file), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  qrvmcomn_ProfileCacheClear();
  const Triples before = read_all(file);

  const wchar_t* probe = L"kst fuzz probe section";
  std::vector<std::wstring> sections;
  qrvmcomn_ReadProfileSectionNames(file.c_str(), &sections);
  for (const std::wstring& s : sections)
    if (text_EqualNoCase(s, probe)) return 0;
  if (qrvmcomn_WriteProfileStringW(probe, L"k", L"v", file.c_str()) < 0) abort();
  Triples expected = before;
  expected.emplace(std::make_pair(std::wstring(probe), std::wstring(L"k")), L"v");
  if (read_all(file) != expected) abort();
  qrvmcomn_ProfileCacheClear();
  if (read_all(file) != expected) abort();

  if (qrvmcomn_DeleteProfileSection(probe, file.c_str()) < 0) abort();
  qrvmcomn_ProfileCacheClear();
  if (read_all(file) != before) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int r = Run(data, size);
  // Parsed files are cached between calls; dropped here, so that an input that frees what it
  // allocated needs no leak scan (which would cost most of the run).
  qrvmcomn_ProfileCacheClear();
  return r;
}
