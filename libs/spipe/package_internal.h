// What a package holds and the constants of its stream format, shared by the package*.cc
// files only. The format itself is described in docs/protocol.md.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/spipe/package.h"
#include "platform/file.h"

namespace spkg {

constexpr uint8_t kMagic[4] = {'K', 'S', 'P', 'G'};
// Version 1 signs one SHA-256 over the body, version 2 a list of segment digests (hashed on
// several cores). Readers take both; writers write version 2.
constexpr uint16_t kVersionStream = 1, kVersionList = 2;
constexpr uint16_t kVersion = kVersionList;
constexpr uint8_t kRecInfo = 0x01, kRecFile = 0x02, kRecEnd = 0xFF;
constexpr uint8_t kStored = 0, kDeflate = 1;
constexpr uint32_t kChunk = 1u << 20;  // raw bytes per chunk at most
constexpr size_t kMaxName = 259;       // bytes of a name
constexpr size_t kCopyBuffer = 1u << 20;

enum class Source { kPath, kSpool, kBuffer };

struct File {
  std::string sName;  // normal form
  uint32_t nFlags = 0;
  uint64_t nSize = 0;
  Source eSource = Source::kBuffer;
  std::string sPath;          // kPath: the caller's file; kSpool: our spool file
  std::vector<uint8_t> data;  // kBuffer
};

struct Info {
  std::string sName;
  std::string sValue;
};

// Names already taken, folded for comparison without case: a file name clashes with another
// file of the same name, with a folder that holds files, or with a file standing where one
// of its folders would be.
struct NameSet {
  std::unordered_set<std::string> files, folders;
  bool Clashes(const std::string& name) const;
  void Add(const std::string& name);
};

bool ValidInfoName(std::string_view name);
// A name folded for comparison without case (the key of NameSet and of the item index).
std::string FoldName(std::string_view name);
// Little-endian integers.
inline void PutLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// A fresh random name part (16 hexadecimal digits) for spool, staging and temporary files.
std::string RandomTag();
// Opens a file's content for reading from the start; read gives the bytes read (0 at the end)
// or -1 on an error.
class ContentReader {
 public:
  explicit ContentReader(const File& f);
  ~ContentReader();
  bool ok() const { return ok_; }
  int64_t Read(uint8_t* buf, size_t room);
 private:
  const File& f_;
  PFilePtr file_;
  size_t pos_ = 0;
  bool ok_ = false;
};
// Copies a file's content to path exactly (KST_E_CORRUPT when its size is not the recorded
// one); path is made with "wbx", so it must not exist. Removes path on failure.
KstStatus CopyContentTo(const File& f, const std::string& path, std::vector<uint8_t>* buffer);

}  // namespace spkg

struct SpkgPackage {
  SpkgLimits limits;
  std::vector<spkg::Info> infos;
  std::vector<spkg::File> files;
  spkg::NameSet names;
  // Item names folded, to their index in infos: one look-up per item however many there are.
  std::unordered_map<std::string, size_t> infoIndex;
  uint64_t nTotalBytes = 0;  // values and contents together
  ~SpkgPackage();
  // Whether one more entry of `bytes` fits the limits.
  bool Fits(uint64_t bytes, uint64_t perEntryLimit) const {
    return infos.size() + files.size() < limits.nMaxEntries && bytes <= perEntryLimit &&
           bytes <= limits.nMaxPackageBytes - nTotalBytes;
  }
  const spkg::File* FindFile(std::string_view name) const;
};
