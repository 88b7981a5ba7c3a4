// Reading a package: every length is checked against the limits before anything is read or
// allocated, file contents go to spool files as they arrive, and the package is handed out
// only when the signature over the whole body's digest verifies. Until then nothing is
// inflated: deflated chunks are spooled as they came (so an unsigned package costs no more
// disk than the bytes sent and no inflating at all) and expanded only once the signature is
// good. Chunks are hashed behind on other threads over a small ring of chunk buffers. On any
// failure the spool files already written are deleted.
#include <zlib.h>

#include <memory>

#include <cstdio>
#include <cstring>
#include <istream>

#include "common/text.h"
#include "libs/spipe/package_hash.h"
#include "libs/spipe/package_internal.h"
#include "platform/file_streambuf.h"


namespace {

// Reads from the stream and hashes what it reads once the header has chosen the hash. The
// small fields of the framing are gathered and hashed in blocks, since a package of many tiny
// records would otherwise cost a hash call per field.
class Source {
 public:
  explicit Source(std::istream& in) : in_(*in.rdbuf()) {}
  void SetHash(spkg::Hasher* hash) { hash_ = hash; }
  bool Get(void* p, size_t n) {
    if (!Read(p, n)) return false;
    if (nPending_ + n > kPendingBytes) FlushHash();
    if (n > kPendingBytes) hash_->Add(p, n);
    else std::memcpy(pending_.get() + nPending_, p, n), nPending_ += n;
    return true;
  }
  // Reads bytes that stay unchanged until *ticket is hashed.
  bool GetLent(void* p, size_t n, uint64_t* ticket) {
    if (!Read(p, n)) return false;
    FlushHash();
    *ticket = hash_->Lend(p, n);
    return true;
  }
  // Hands the gathered framing to the hash; before Finish and before every lent chunk.
  void FlushHash() {
    if (nPending_) hash_->Add(pending_.get(), nPending_);
    nPending_ = 0;
  }
  bool Read(void* p, size_t n) {
    if (n == 0) return true;
    return static_cast<size_t>(in_.sgetn(static_cast<char*>(p), static_cast<std::streamsize>(n))) == n;
  }
  bool GetInt(uint64_t* v, int bytes) {
    uint8_t b[8];
    if (!Get(b, static_cast<size_t>(bytes))) return false;
    *v = spkg::GetLe(b, bytes);
    return true;
  }
  bool GetName(std::string* s) {
    uint64_t n;
    if (!GetInt(&n, 2) || n == 0 || n > spkg::kMaxName) return false;
    s->resize(n);
    return Get(s->data(), n);
  }

 private:
  static constexpr size_t kPendingBytes = 16 * 1024;
  std::streambuf& in_;
  spkg::Hasher* hash_ = nullptr;
  std::unique_ptr<uint8_t[]> pending_{new uint8_t[kPendingBytes]};
  size_t nPending_ = 0;
};

// Buffers for chunks as they arrive, in turn: one slot may still be hashed while the next is
// read. Left uninitialised, since every byte used is read into first.
struct ChunkRing {
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[spkg::kChunk]};
    uint64_t ticket = 0;  // the hash of this slot's last chunk
  };
  Slot slots[kSlots];
  std::unique_ptr<uint8_t[]> inflated{new uint8_t[spkg::kChunk]};
  size_t next = 0;
  Slot& Take(spkg::Hasher& hash) {
    Slot& s = slots[next];
    next = (next + 1) % kSlots;
    hash.Wait(s.ticket);
    return s;
  }
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit(&z) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
  // Inflates one whole zlib stream of exactly `stored` bytes into exactly `raw` bytes.
  bool Expand(const uint8_t* in, size_t stored, uint8_t* out, size_t raw) {
    if (inflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(stored);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(raw);
    return inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
  }
};

struct Reader {
  Source& src;
  SpkgPackage* pkg;
  const std::string& spoolDir;
  std::unique_ptr<ChunkRing>& ring;  // made on the first file; outlives the hash
  std::unique_ptr<Inflater> inflater;
  QrvSha256Ptr streamCtx;               // version 1 only; outlives the hash
  std::unique_ptr<spkg::Hasher> owned;  // the hash the version asks for
  spkg::Hasher* hashp = nullptr;
  struct Tail {
    size_t nFile;       // index in pkg->files
    std::string sPath;  // the deflated chunks as they came; empty once removed
  };
  std::vector<Tail> tails;

  // Picks the hash for the version and feeds it the header read so far.
  bool StartHash(uint64_t version, const uint8_t* header, size_t n) {
    if (version == spkg::kVersionList) {
      owned = std::make_unique<spkg::ListHash>();
    } else if (version == spkg::kVersionStream) {
      QrvSha256* h = nullptr;
      if (kst_failed(qrvsign_Sha256Create(&h))) return false;
      streamCtx.reset(h);
      owned = std::make_unique<spkg::BodyHash>(h);
    } else {
      return false;
    }
    hashp = owned.get();
    src.SetHash(hashp);
    hashp->Add(header, n);
    return true;
  }

  KstStatus ReadInfo() {
    std::string name;
    uint64_t len;
    if (!src.GetName(&name) || !src.GetInt(&len, 4)) return KST_E_CORRUPT;
    if (!pkg->Fits(len, pkg->limits.nMaxItemBytes)) return KST_E_CORRUPT;
    std::string value(len, '\0');
    if (!src.Get(value.data(), len) || value.find('\0') != std::string::npos) return KST_E_CORRUPT;
    pkg->nTotalBytes += len;
    pkg->infos.push_back(spkg::Info{std::move(name), std::move(value)});
    return KST_OK;
  }

  // After the signature verified: the item names are checked and indexed (each name once,
  // so a package of many items costs a look-up per item, and an unsigned one none at all).
  KstStatus IndexInfos() {
    pkg->infoIndex.reserve(pkg->infos.size());
    for (size_t i = 0; i < pkg->infos.size(); ++i) {
      const std::string& name = pkg->infos[i].sName;
      if (!spkg::ValidInfoName(name) || !pkg->infoIndex.emplace(spkg::FoldName(name), i).second)
        return KST_E_CORRUPT;
    }
    return KST_OK;
  }

  KstStatus ReadFile() {
    std::string name, norm;
    uint64_t flags, size;
    if (!src.GetName(&name) || kst_failed(qvSPKG_NormaliseName(name, &norm)) || norm != name ||
        pkg->names.Clashes(name) || !src.GetInt(&flags, 4) || (flags & ~uint64_t{SPKG_FILE_EVENT}) ||
        !src.GetInt(&size, 8) || !pkg->Fits(size, pkg->limits.nMaxFileBytes))
      return KST_E_CORRUPT;
    kst_ignore(pfile_CreateDirs(spoolDir), "a missing folder shows as the open below failing");
    spkg::File f;
    f.sName = name;
    f.nFlags = static_cast<uint32_t>(flags);
    f.nSize = size;
    f.eSource = spkg::Source::kSpool;
    PFilePtr out;
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
      f.sPath = spoolDir + "/spkg-" + spkg::RandomTag() + ".spool";
      kst_ignore(pfile_Open(f.sPath, PFILE_OPEN_CREATE_NEW, &out), "another name is tried; none gives KST_E_FAIL");
    }
    if (!out) return KST_E_FAIL;
    // From here the package owns the spool file, so a failure below removes it.
    pkg->files.push_back(f);
    pkg->names.Add(name);
    pkg->nTotalBytes += size;
    PFilePtr tail;
    KstStatus st = ReadChunks(size, out.get(), &tail);
    if (pfile_Close(&out) != KST_OK && st == KST_OK) st = KST_E_FAIL;
    if (pfile_Close(&tail) != KST_OK && st == KST_OK) st = KST_E_FAIL;
    return st;
  }

  // Chunks are written to the spool file as they are stored until the first deflated one;
  // from there on every chunk goes, framed as it came, to a tail file that is expanded onto
  // the spool file once the signature has verified (ExpandTails).
  KstStatus ReadChunks(uint64_t size, PFile* out, PFilePtr* tail) {
    if (!ring) ring = std::make_unique<ChunkRing>();
    uint64_t total = 0;
    while (true) {
      uint64_t method, rawLen, storedLen;
      if (!src.GetInt(&method, 1) || !src.GetInt(&rawLen, 4) || !src.GetInt(&storedLen, 4))
        return KST_E_CORRUPT;
      if (rawLen == 0) {
        if (method != spkg::kStored || storedLen != 0 || total != size) return KST_E_CORRUPT;
        return KST_OK;
      }
      if (rawLen > spkg::kChunk || rawLen > size - total) return KST_E_CORRUPT;
      if (method == spkg::kStored) {
        if (storedLen != rawLen) return KST_E_CORRUPT;
      } else if (method == spkg::kDeflate) {
        if (storedLen == 0 || storedLen >= rawLen) return KST_E_CORRUPT;
      } else {
        return KST_E_CORRUPT;
      }
      ChunkRing::Slot& slot = ring->Take(*hashp);
      if (!src.GetLent(slot.bytes.get(), storedLen, &slot.ticket)) return KST_E_CORRUPT;
      if (method == spkg::kDeflate && !*tail) {
        std::string path = pkg->files.back().sPath + ".z";
        if (pfile_Open(path, PFILE_OPEN_CREATE_NEW, tail) != KST_OK) return KST_E_FAIL;
        tails.push_back(Tail{pkg->files.size() - 1, std::move(path)});
      }
      // Spooled before the signature is checked; nothing is handed on until it is.
      if (*tail) {
        uint8_t frame[9];
        frame[0] = static_cast<uint8_t>(method);
        spkg::PutLe(frame + 1, rawLen, 4);
        spkg::PutLe(frame + 5, storedLen, 4);
        if (pfile_Write(tail->get(), frame, sizeof frame) != KST_OK ||
            pfile_Write(tail->get(), slot.bytes.get(), storedLen) != KST_OK)
          return KST_E_FAIL;
      } else if (pfile_Write(out, slot.bytes.get(), rawLen) != KST_OK) {
        return KST_E_FAIL;
      }
      total += rawLen;
    }
  }

  // After the signature verified: each tail file is expanded onto the end of its spool file
  // and removed. A deflated chunk that does not inflate to its raw length is a malformed
  // package (KST_E_CORRUPT), signed or not.
  KstStatus ExpandTails() {
    for (Tail& t : tails) {
      KstStatus st = ExpandTail(pkg->files[t.nFile].sPath, t.sPath);
      kst_ignore(pfile_Delete(t.sPath), "the result reported is the expansion's");
      t.sPath.clear();
      if (kst_failed(st)) return st;
    }
    return KST_OK;
  }

  KstStatus ExpandTail(const std::string& spool, const std::string& tailPath) {
    PFilePtr in, out;
    if (pfile_Open(tailPath, PFILE_OPEN_READ, &in) != KST_OK ||
        pfile_Open(spool, PFILE_OPEN_APPEND, &out) != KST_OK)
      return KST_E_FAIL;
    // n bytes exactly; *atEnd tells a clean end before the first byte.
    auto readExact = [&in](uint8_t* buf, size_t n, bool* atEnd) {
      size_t done = 0;
      while (done < n) {
        size_t got = 0;
        if (pfile_Read(in.get(), buf + done, n - done, &got) != KST_OK) return false;
        if (got == 0) {
          if (atEnd) *atEnd = done == 0;
          return false;
        }
        done += got;
      }
      return true;
    };
    if (!inflater) inflater = std::make_unique<Inflater>();
    if (!inflater->ok) return KST_E_FAIL;
    uint8_t* stored = ring->slots[0].bytes.get();  // the hash is done with every slot now
    uint8_t* raw = ring->inflated.get();
    uint8_t frame[9];
    bool atEnd = false;
    while (readExact(frame, sizeof frame, &atEnd)) {
      size_t rawLen = spkg::GetLe(frame + 1, 4), storedLen = spkg::GetLe(frame + 5, 4);
      if (!readExact(stored, storedLen, nullptr)) return KST_E_FAIL;
      const uint8_t* content = stored;
      if (frame[0] == spkg::kDeflate) {
        if (!inflater->Expand(stored, storedLen, raw, rawLen)) return KST_E_CORRUPT;
        content = raw;
      }
      if (pfile_Write(out.get(), content, rawLen) != KST_OK) return KST_E_FAIL;
    }
    if (!atEnd) return KST_E_FAIL;
    return pfile_Close(&out);
  }

  ~Reader() {
    for (const Tail& t : tails)
      if (!t.sPath.empty()) kst_ignore(pfile_Delete(t.sPath), "nothing to report to in a destructor");
  }

  KstStatus Run(uint8_t digest[QRVSIGN_SHA256_BYTES]) {
    uint8_t header[8];
    if (!src.Read(header, sizeof header) || std::memcmp(header, spkg::kMagic, 4) != 0 ||
        spkg::GetLe(header + 6, 2) != 0)
      return KST_E_CORRUPT;
    uint64_t version = spkg::GetLe(header + 4, 2);
    if (version != spkg::kVersionStream && version != spkg::kVersionList) return KST_E_CORRUPT;
    if (!StartHash(version, header, sizeof header)) return KST_E_FAIL;
    while (true) {
      uint64_t tag;
      if (!src.GetInt(&tag, 1)) return KST_E_CORRUPT;
      KstStatus st;
      if (tag == spkg::kRecInfo) st = ReadInfo();
      else if (tag == spkg::kRecFile) st = ReadFile();
      else if (tag == spkg::kRecEnd) break;
      else st = KST_E_CORRUPT;
      if (kst_failed(st)) return st;
    }
    uint64_t infos, files;
    if (!src.GetInt(&infos, 4) || !src.GetInt(&files, 4) || infos != pkg->infos.size() ||
        files != pkg->files.size())
      return KST_E_CORRUPT;
    src.FlushHash();
    return hashp->Finish(digest) ? KST_OK : KST_E_FAIL;
  }
};

KstStatus Read(std::istream& in, const QrvPublicKey* key, const std::string& spoolDir,
               const SpkgLimits& limits, SpkgPackage** out) {
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_CreateWithLimits(limits, &raw))) return KST_E_FAIL;
  SpkgPackagePtr pkg(raw);
  // The chunk ring outlives the hash (in the reader), whose threads may still read a slot.
  std::unique_ptr<ChunkRing> ring;
  Source src(in);
  Reader reader{src, raw, spoolDir, ring, {}, {}, {}, nullptr, {}};
  uint8_t digest[QRVSIGN_SHA256_BYTES], sig[QRVSIGN_SIGNATURE_BYTES];
  KstStatus st = reader.Run(digest);
  if (kst_failed(st)) return st;
  in.read(reinterpret_cast<char*>(sig), sizeof sig);
  if (static_cast<size_t>(in.gcount()) != sizeof sig) return KST_E_CORRUPT;
  st = qrvsign_Verify(key, digest, sizeof digest, sig, sizeof sig);
  if (kst_failed(st)) return st;
  st = reader.IndexInfos();
  if (kst_failed(st)) return st;
  st = reader.ExpandTails();
  if (kst_failed(st)) return st;
  *out = pkg.release();
  return KST_OK;
}

}  // namespace

KstStatus qvSPKG_ReadFromStream(std::istream& in, const QrvPublicKey* key,
                                const std::string& spoolDir, const SpkgLimits& limits,
                                SpkgPackage** out) {
  if (!key || !out || spoolDir.empty()) return KST_E_INVALID_ARG;
  try {
    return Read(in, key, spoolDir, limits, out);
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}

KstStatus qvSPKG_ReadFromFile(const std::string& path, const QrvPublicKey* key,
                              const std::string& spoolDir, const SpkgLimits& limits,
                              SpkgPackage** out) {
  if (!key || !out || spoolDir.empty()) return KST_E_INVALID_ARG;
  try {
    PFilePtr file;
    if (pfile_Open(path, PFILE_OPEN_READ, &file) != KST_OK) return KST_E_NOT_FOUND;
    PFileStreamBuf buf(std::move(file));
    std::istream in(&buf);
    SpkgPackage* p = nullptr;
    KstStatus st = Read(in, key, spoolDir, limits, &p);
    if (kst_failed(st)) return st;
    SpkgPackagePtr pkg(p);
    if (in.peek() != std::char_traits<char>::eof()) return KST_E_CORRUPT;  // bytes after it
    *out = pkg.release();
    return KST_OK;
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}
