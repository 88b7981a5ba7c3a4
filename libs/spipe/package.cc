// The package object: limits, information items, file entries, listing and reading single
// files. Writing, reading and unpacking are in package_write.cc, package_read.cc and
// package_unpack.cc.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "common/text.h"
#include "libs/spipe/package_internal.h"
#include "platform/file.h"

using spkg::File;
using spkg::Info;

namespace {

// Changes *v when the whole setting is one decimal number that fits 64 bits; otherwise the
// caller's default stays. "12k" stops at the k and is ignored, and an overflow is caught through
// errno, which is why errno is cleared first.
void Override(const char* setting, uint64_t* v) {
  const char* s = std::getenv(setting);
  if (!s || !*s) return;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(s, &end, 10);
  // A first character of '-' is tested separately because strtoull accepts it and wraps: "-1"
  // would become the largest 64-bit value.
  if (errno == 0 && end && *end == '\0' && s[0] != '-') *v = n;
}

// Text of at most bytes/unit characters, ending at the first zero.
template <typename Ch>
std::basic_string<Ch> TextOf(const Ch* value, uint32_t bytes) {
  if (!value) return {};
  // The caller's size is in bytes, so it is turned into whole characters: 7 bytes of 2-byte
  // characters give room for 3. A value without a terminator ends at that room.
  size_t room = bytes / sizeof(Ch), n = 0;
  while (n < room && value[n]) ++n;
  return std::basic_string<Ch>(value, n);
}

// Every check comes before the first change, so a refused value leaves both the item and
// nTotalBytes as they were.
KstStatus SetInfo(SpkgPackage* p, const std::string& name, std::string value) {
  if (!spkg::ValidInfoName(name)) return KST_E_INVALID_ARG;
  std::string key = spkg::FoldName(name);
  auto found = p->infoIndex.find(key);
  if (found != p->infoIndex.end()) {
    Info& i = p->infos[found->second];
    // The old value is taken out before the new one is measured. With a total of 100, replacing 30
    // bytes by 50 gives others = 70 and a new total of 120. Comparing with the limit minus others
    // avoids an overflowing sum, but relies on nTotalBytes staying within nMaxPackageBytes.
    uint64_t others = p->nTotalBytes - i.sValue.size();
    if (value.size() > p->limits.nMaxItemBytes || value.size() > p->limits.nMaxPackageBytes - others)
      return KST_E_INVALID_ARG;
    p->nTotalBytes = others + value.size();
    // The value alone changes: the item keeps its place in the list and the spelling of its name
    // from the first call.
    i.sValue = std::move(value);
    return KST_OK;
  }
  if (!p->Fits(value.size(), p->limits.nMaxItemBytes)) return KST_E_INVALID_ARG;
  p->nTotalBytes += value.size();
  p->infos.push_back(Info{name, std::move(value)});
  // The index holds positions rather than pointers, so growth of infos does not break it. Removing
  // or reordering infos would need the index rebuilt.
  p->infoIndex.emplace(std::move(key), p->infos.size() - 1);
  return KST_OK;
}

// The result points into infos, so it must not be kept across a call that adds an item.
const Info* FindInfo(const SpkgPackage* p, std::string_view name) {
  auto found = p->infoIndex.find(spkg::FoldName(name));
  return found == p->infoIndex.end() ? nullptr : &p->infos[found->second];
}

template <typename Ch>
KstStatus CopyText(const std::basic_string<Ch>& v, Ch* buffer, uint32_t* size) {
  // The test is >= because the terminator needs a place too. "abc" with *size 3 is refused and
  // *size becomes 4; with 4 it is copied and *size becomes 3. A null buffer takes this path
  // whatever *size says, which makes it a way to ask for the room needed.
  if (v.size() >= *size || !buffer) {
    if (buffer && *size > 0) buffer[0] = 0;
    *size = static_cast<uint32_t>(v.size() + 1);
    return KST_E_MORE_DATA;
  }
  std::copy(v.begin(), v.end(), buffer);
  buffer[v.size()] = 0;
  *size = static_cast<uint32_t>(v.size());
  return KST_OK;
}

KstStatus GetInfo(const SpkgPackage* p, std::string_view name, void* buffer, uint32_t* size,
                  bool wide) {
  if (!p || !size) return KST_E_INVALID_ARG;
  const Info* i = FindInfo(p, name);
  if (!i) return KST_E_NOT_FOUND;
  // Converted before it is measured, so the size reported counts wide characters and not the UTF-8
  // bytes stored.
  if (wide) return CopyText(text_Utf8ToWide(i->sValue), static_cast<wchar_t*>(buffer), size);
  return CopyText(i->sValue, static_cast<char*>(buffer), size);
}

// The order decides which error a caller sees: a bad flag or name first, then a clash, then the
// limits. The clash test needs the normal form, since "a\b" and "a/b" are the same name. The
// package itself is not changed here.
KstStatus CheckNewFile(const SpkgPackage* p, const std::string& rawName, uint32_t flag,
                       uint64_t size, std::string* name) {
  // Any bit besides the event flag is refused: 1 passes, 3 leaves bit 2 and fails.
  if (flag & ~SPKG_FILE_EVENT) return KST_E_INVALID_ARG;
  if (kst_failed(qvSPKG_NormaliseName(rawName, name))) return KST_E_INVALID_ARG;
  if (p->names.Clashes(*name)) return KST_E_EXISTS;
  if (!p->Fits(size, p->limits.nMaxFileBytes)) return KST_E_INVALID_ARG;
  return KST_OK;
}

KstStatus AddFile(SpkgPackage* p, const std::string& rawName, const std::string& path, uint32_t flag) {
  PFileKind kind = pfile_KindOf(path, true);
  if (kind == PFileKind::None) return KST_E_NOT_FOUND;
  if (kind != PFileKind::File) return KST_E_INVALID_ARG;
  PFileIdentity id;
  if (pfile_Stat(path, &id) != KST_OK) return KST_E_FAIL;
  // This size is a promise about the later read: CopyContentTo and qvSPKG_ReadFile report
  // KST_E_CORRUPT when the source no longer yields exactly this many bytes.
  uint64_t size = id.nSize;
  std::string name;
  KstStatus s = CheckNewFile(p, rawName, flag, size, &name);
  if (kst_failed(s)) return s;
  File f;
  f.sName = name;
  f.nFlags = flag;
  f.nSize = size;
  f.eSource = spkg::Source::kPath;
  f.sPath = path;
  // The file list, the name set and the byte total describe the same files and must change
  // together, after all checks have passed.
  p->files.push_back(std::move(f));
  p->names.Add(name);
  p->nTotalBytes += size;
  return KST_OK;
}

KstStatus AddBuffer(SpkgPackage* p, const void* data, uint32_t bytes, const std::string& rawName,
                    uint32_t flag) {
  // Null data with a size of 0 is allowed and makes an empty file.
  if (!data && bytes) return KST_E_INVALID_ARG;
  std::string name;
  KstStatus s = CheckNewFile(p, rawName, flag, bytes, &name);
  if (kst_failed(s)) return s;
  File f;
  f.sName = name;
  f.nFlags = flag;
  f.nSize = bytes;
  f.eSource = spkg::Source::kBuffer;
  if (bytes) f.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
  p->files.push_back(std::move(f));
  p->names.Add(name);
  p->nTotalBytes += bytes;
  return KST_OK;
}

// Runs fn, turning a standard-library exception (memory, conversion) into a failure.
template <typename Fn>
KstStatus Guard(Fn fn) {
  // String conversion and container growth inside fn can throw, while callers of the qvSPKG
  // functions look at a status.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return KST_E_FAIL;
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}

}  // namespace

namespace spkg {

std::string RandomTag() {
  uint8_t b[8];
  if (kst_failed(qrvsign_RandomBytes(b, sizeof b))) {
    // Unique within the process even without the generator; names are opened exclusively.
    static unsigned long long counter = 0;
    unsigned long long c = ++counter;
    std::memcpy(b, &c, sizeof b);
  }
  // Eight bytes give 16 digits plus the terminator. Each snprintf writes its own terminator, which
  // the next pair overwrites; the last one lands in hex[16].
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  return hex;
}

ContentReader::ContentReader(const File& f) : f_(f) {
  if (f.eSource == Source::kBuffer) {
    ok_ = true;
    return;
  }
  ok_ = pfile_Open(f.sPath, PFILE_OPEN_READ, &file_) == KST_OK;
}

ContentReader::~ContentReader() = default;

// Returns the number of bytes read, 0 at the end of the content and -1 on failure. Since 0 means
// the end, room must be at least 1.
int64_t ContentReader::Read(uint8_t* buf, size_t room) {
  if (!ok_) return -1;
  if (f_.eSource == Source::kBuffer) {
    size_t n = std::min(room, f_.data.size() - pos_);
    if (n) std::memcpy(buf, f_.data.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  size_t n = 0;
  if (pfile_Read(file_.get(), buf, room, &n) != KST_OK) return -1;
  return static_cast<int64_t>(n);
}

KstStatus CopyContentTo(const File& f, const std::string& path, std::vector<uint8_t>* buffer) {
  ContentReader in(f);
  if (!in.ok()) return KST_E_FAIL;
  PFilePtr out;
  // Creating fails when path already exists, so the deletion further down can hit no file but the
  // one made here.
  if (pfile_Open(path, PFILE_OPEN_CREATE_NEW, &out) != KST_OK) return KST_E_FAIL;
  if (buffer->size() < kCopyBuffer) buffer->resize(kCopyBuffer);
  KstStatus st = KST_OK;
  uint64_t total = 0;
  // One byte more than recorded is asked for, so that a source that grew is noticed.
  while (st == KST_OK) {
    // Each read asks for a full buffer, not for the bytes still expected, so an excess shows: 12
    // bytes from a source recorded as 10 end the copy as corrupt before they are written.
    int64_t n = in.Read(buffer->data(), buffer->size());
    if (n < 0) st = KST_E_FAIL;
    else if (n == 0) break;
    else if (total + static_cast<uint64_t>(n) > f.nSize) st = KST_E_CORRUPT;
    else if (pfile_Write(out.get(), buffer->data(), static_cast<size_t>(n)) != KST_OK) st = KST_E_FAIL;
    else total += static_cast<uint64_t>(n);
  }
  // Catches the opposite case, a source that has shrunk and ended early.
  if (st == KST_OK && total != f.nSize) st = KST_E_CORRUPT;
  // A failed close counts as a failed copy, but does not replace an earlier error. It comes before
  // the deletion because Windows may refuse to delete an open file.
  if (pfile_Close(&out) != KST_OK && st == KST_OK) st = KST_E_FAIL;
  if (st != KST_OK) kst_ignore(pfile_Delete(path), "the failure reported is the copy's");
  return st;
}

}  // namespace spkg

SpkgPackage::~SpkgPackage() {
  // Files added by path belong to the caller and stay on disk; spool files belong to the package.
  for (const File& f : files)
    if (f.eSource == spkg::Source::kSpool) kst_ignore(pfile_Delete(f.sPath), "nothing to report to in a destructor");
}

// The name is normalised first, so "dir\a" finds "dir/a", and case is ignored. A name that cannot
// be normalised counts as absent. The pointer is good until files next changes.
const File* SpkgPackage::FindFile(std::string_view name) const {
  std::string norm;
  if (kst_failed(qvSPKG_NormaliseName(name, &norm))) return nullptr;
  for (const File& f : files)
    if (text_EqualNoCaseUtf8(f.sName, norm)) return &f;
  return nullptr;
}

SpkgLimits qvSPKG_LimitsFromSettings() {
  SpkgLimits l;
  Override("KST_SPKG_MAX_ITEM_BYTES", &l.nMaxItemBytes);
  Override("KST_SPKG_MAX_FILE_BYTES", &l.nMaxFileBytes);
  Override("KST_SPKG_MAX_PACKAGE_BYTES", &l.nMaxPackageBytes);
  // Override writes 64 bits, so the count goes through a wider variable. 4294967296 then keeps the
  // default instead of being narrowed to 0.
  uint64_t entries = l.nMaxEntries;
  Override("KST_SPKG_MAX_ENTRIES", &entries);
  if (entries <= UINT32_MAX) l.nMaxEntries = static_cast<uint32_t>(entries);
  return l;
}

KstStatus qvSPKG_Create(SpkgPackage** out) {
  return qvSPKG_CreateWithLimits(qvSPKG_LimitsFromSettings(), out);
}

KstStatus qvSPKG_CreateWithLimits(const SpkgLimits& limits, SpkgPackage** out) {
  if (!out) return KST_E_INVALID_ARG;
  auto* p = new (std::nothrow) SpkgPackage;
  if (!p) return KST_E_FAIL;
  p->limits = limits;
  *out = p;
  return KST_OK;
}

void qvSPKG_Free(SpkgPackage* package) { delete package; }

KstStatus qvSPKG_SetInfo(SpkgPackage* package, const wchar_t* name, const wchar_t* value,
                         uint32_t bytes) {
  if (!package || !name) return KST_E_INVALID_ARG;
  return Guard([&] {
    // bytes counts bytes here, not wide characters. The limits apply to the UTF-8 text after
    // conversion, and a null value is stored as an empty text.
    return SetInfo(package, text_WideToUtf8(name), text_WideToUtf8(TextOf(value, bytes)));
  });
}

KstStatus qvSPKG_SetInfoA(SpkgPackage* package, const char* name, const char* value,
                          uint32_t bytes) {
  if (!package || !name) return KST_E_INVALID_ARG;
  return Guard([&] { return SetInfo(package, name, TextOf(value, bytes)); });
}

KstStatus qvSPKG_GetInfo(const SpkgPackage* package, const wchar_t* name, void* buffer,
                         uint32_t* size, uint32_t flag) {
  if (!name) return KST_E_INVALID_ARG;
  return Guard([&] { return GetInfo(package, text_WideToUtf8(name), buffer, size, flag == SPKG_TEXT_WIDE); });
}

KstStatus qvSPKG_GetInfoA(const SpkgPackage* package, const char* name, char* buffer,
                          uint32_t* size) {
  if (!name) return KST_E_INVALID_ARG;
  return Guard([&] { return GetInfo(package, name, buffer, size, false); });
}

KstStatus qvSPKG_AddFile(SpkgPackage* package, const wchar_t* name, const wchar_t* path,
                         uint32_t flag) {
  if (!package || !name || !path) return KST_E_INVALID_ARG;
  return Guard([&] { return AddFile(package, text_WideToUtf8(name), text_WideToUtf8(path), flag); });
}

KstStatus qvSPKG_AddFileA(SpkgPackage* package, const char* name, const char* path, uint32_t flag) {
  if (!package || !name || !path) return KST_E_INVALID_ARG;
  return Guard([&] { return AddFile(package, name, path, flag); });
}

KstStatus qvSPKG_AddBuffer(SpkgPackage* package, const void* data, uint32_t bytes,
                           const wchar_t* name, uint32_t flag) {
  if (!package || !name) return KST_E_INVALID_ARG;
  return Guard([&] { return AddBuffer(package, data, bytes, text_WideToUtf8(name), flag); });
}

KstStatus qvSPKG_AddBufferA(SpkgPackage* package, const void* data, uint32_t bytes,
                            const char* name, uint32_t flag) {
  if (!package || !name) return KST_E_INVALID_ARG;
  return Guard([&] { return AddBuffer(package, data, bytes, name, flag); });
}

KstStatus qvSPKG_ListInfo(const SpkgPackage* package, std::vector<SpkgInfoEntry>* out) {
  if (!package || !out) return KST_E_INVALID_ARG;
  return Guard([&] {
    // Built aside and swapped in at the end, so an exception on the way leaves *out untouched.
    std::vector<SpkgInfoEntry> v;
    for (const Info& i : package->infos) v.push_back({i.sName, i.sValue});
    out->swap(v);
    return KST_OK;
  });
}

KstStatus qvSPKG_ListFiles(const SpkgPackage* package, std::vector<SpkgFileEntry>* out) {
  if (!package || !out) return KST_E_INVALID_ARG;
  return Guard([&] {
    std::vector<SpkgFileEntry> v;
    for (const File& f : package->files) v.push_back({f.sName, f.nSize, f.nFlags});
    out->swap(v);
    return KST_OK;
  });
}

KstStatus qvSPKG_ReadFile(const SpkgPackage* package, std::string_view name, uint64_t maxBytes,
                          std::string* out) {
  if (!package || !out) return KST_E_INVALID_ARG;
  return Guard([&] {
    const File* f = package->FindFile(name);
    if (!f) return KST_E_NOT_FOUND;
    // Tested before the allocation below, so maxBytes also bounds the memory taken.
    if (f->nSize > maxBytes) return KST_E_MORE_DATA;
    std::string data(f->nSize, '\0');
    spkg::ContentReader in(*f);
    size_t got = 0;
    // Once data is full, one more byte is asked for to notice a source that grew. With nSize 10,
    // an eleventh byte makes got 11 and the size test below fails; a source ending at 8 fails it
    // too. An empty file goes straight to this extra read.
    while (in.ok() && got <= data.size()) {
      uint8_t extra;
      int64_t n = got < data.size()
                      ? in.Read(reinterpret_cast<uint8_t*>(data.data()) + got, data.size() - got)
                      : in.Read(&extra, 1);
      if (n < 0) return KST_E_FAIL;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Reached with ok() false when the source could not be opened and the loop was skipped.
    if (!in.ok()) return KST_E_FAIL;
    if (got != data.size()) return KST_E_CORRUPT;
    out->swap(data);
    return KST_OK;
  });
}

KstStatus qvSPKG_ExtractFile(const SpkgPackage* package, std::string_view name,
                             const std::string& path) {
  if (!package) return KST_E_INVALID_ARG;
  return Guard([&] {
    const File* f = package->FindFile(name);
    if (!f) return KST_E_NOT_FOUND;
    // The temporary file lies beside the target, so the move stays within one folder, and the
    // target keeps its old content until the copy is complete.
    std::string tmp = path + "." + spkg::RandomTag() + ".tmp";
    std::vector<uint8_t> buffer;
    KstStatus st = spkg::CopyContentTo(*f, tmp, &buffer);
    if (kst_failed(st)) return st;
    if (pfile_Move(tmp, path, true) != KST_OK) {
      kst_ignore(pfile_Delete(tmp), "the failure reported is the move's");
      return KST_E_FAIL;
    }
    return KST_OK;
  });
}
