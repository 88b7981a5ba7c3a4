// Writing a package: header, records, end record, then the Ed25519 signature over the body's
// digest (version 2: the list of segment digests). File contents go out in chunks of at most
// 1 MiB, each deflated when that makes it smaller. Chunks are hashed behind on worker threads
// over a small ring of chunk buffers, so memory stays at a few chunks whatever the size.
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <cstdio>
#include <ostream>

#include "libs/spipe/package_hash.h"
#include "libs/spipe/package_internal.h"
#include "platform/file_streambuf.h"


namespace {

// Writes to the stream and hashes what it writes.
class Sink {
 public:
  Sink(std::ostream& out, spkg::Hasher& hash) : out_(out), hash_(hash) {}
  bool ok() const { return ok_; }
  void Put(const void* p, size_t n) {
    if (!ok_ || n == 0) return;
    out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out_) ok_ = false;
    else hash_.Add(p, n);
  }
  // Bytes that stay unchanged until the returned ticket is hashed.
  uint64_t PutLent(const void* p, size_t n) {
    if (!ok_ || n == 0) return 0;
    out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out_) {
      ok_ = false;
      return 0;
    }
    return hash_.Lend(p, n);
  }
  void PutInt(uint64_t v, int bytes) {
    uint8_t b[8];
    spkg::PutLe(b, v, bytes);
    Put(b, static_cast<size_t>(bytes));
  }
  void PutName(const std::string& s) {
    PutInt(s.size(), 2);
    Put(s.data(), s.size());
  }

 private:
  std::ostream& out_;
  spkg::Hasher& hash_;
  bool ok_ = true;
};

// Deflates chunks at zlib's fastest level: the pipe streams packages of up to gigabytes, and
// the best levels run far below the network's speed. A chunk whose first 16 KiB do not shrink
// by a twentieth is stored as it is, so incompressible data (archives, installers) costs
// little more than a copy. The window and hash are sized to the largest chunk: for small
// content the output is the same stream form, and zlib does not set up and clear 256 KiB of
// tables per package.
struct Deflater {
  static constexpr size_t kProbe = 16 * 1024;
  z_stream z{};
  bool ok = false;
  bool fresh = true;  // just initialised: no reset needed before the first stream
  explicit Deflater(uint64_t largest) {
    int bits = 9;  // zlib's smallest window for deflate
    while (bits < 15 && (uint64_t{1} << bits) < largest + 262) ++bits;  // 262: zlib's lookahead
    ok = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, bits, std::max(1, bits - 7), Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  // Deflates in[0..n) into out[0..room) as one zlib stream; the stored size, or 0 when the
  // result did not fit.
  size_t Run(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
    if (!fresh && deflateReset(&z) != Z_OK) return 0;
    fresh = false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 0;
    return room - z.avail_out;
  }
  // The stored size of in[0..n) deflated into out (room for n bytes), or 0 when it does
  // not pay.
  size_t Compress(const uint8_t* in, size_t n, uint8_t* out) {
    if (n > 2 * kProbe) {
      size_t probe = Run(in, kProbe, out, kProbe - kProbe / 20);
      if (probe == 0) return 0;
    }
    return Run(in, n, out, n - 1);  // only a smaller result is worth keeping
  }
};

// Chunk buffers in turn: one slot's bytes may still be hashed while the next is filled.
// Each slot is made when first taken, as large as the largest chunk of the package, so a
// small package holds a few kilobytes rather than four pairs of 1 MiB buffers. Left
// uninitialised, since every byte used is written first.
struct ChunkRing {
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::unique_ptr<uint8_t[]> raw;
    std::unique_ptr<uint8_t[]> packed;
    uint64_t ticket = 0;  // the hash of this slot's last chunk
  };
  explicit ChunkRing(size_t slotBytes) : bytes(slotBytes) {}
  const size_t bytes;
  Slot slots[kSlots];
  size_t next = 0;
  // The next slot, once the hash is done with it.
  Slot& Take(spkg::Hasher& hash) {
    Slot& s = slots[next];
    next = (next + 1) % kSlots;
    hash.Wait(s.ticket);
    if (!s.raw) {
      s.raw.reset(new uint8_t[bytes]);
      s.packed.reset(new uint8_t[bytes]);
    }
    return s;
  }
};

KstStatus WriteFile(Sink& sink, const spkg::File& f, Deflater& dz, ChunkRing& ring,
                    spkg::Hasher& hash) {
  spkg::ContentReader in(f);
  if (!in.ok()) return KST_E_FAIL;
  sink.PutInt(spkg::kRecFile, 1);
  sink.PutName(f.sName);
  sink.PutInt(f.nFlags, 4);
  sink.PutInt(f.nSize, 8);
  uint64_t total = 0;
  while (sink.ok()) {
    ChunkRing::Slot& slot = ring.Take(hash);
    uint8_t* raw = slot.raw.get();
    // Fill a whole chunk, since a short read is not the end of a file.
    size_t n = 0;
    while (n < ring.bytes) {
      int64_t got = in.Read(raw + n, ring.bytes - n);
      if (got < 0) return KST_E_FAIL;
      if (got == 0) break;
      n += static_cast<size_t>(got);
    }
    if (n == 0) break;
    total += n;
    if (total > f.nSize) return KST_E_CORRUPT;  // the source grew since it was added
    size_t stored = n > 64 ? dz.Compress(raw, n, slot.packed.get()) : 0;
    sink.PutInt(stored ? spkg::kDeflate : spkg::kStored, 1);
    sink.PutInt(n, 4);
    sink.PutInt(stored ? stored : n, 4);
    slot.ticket = sink.PutLent(stored ? slot.packed.get() : raw, stored ? stored : n);
  }
  if (total != f.nSize) return KST_E_CORRUPT;  // the source shrank
  sink.PutInt(spkg::kStored, 1);
  sink.PutInt(0, 4);
  sink.PutInt(0, 4);
  return sink.ok() ? KST_OK : KST_E_FAIL;
}

KstStatus Write(const SpkgPackage* p, const QrvPrivateKey* key, std::ostream& out) {
  // The ring outlives the hash, whose workers may still read a slot when a write fails.
  std::unique_ptr<ChunkRing> ring;
  spkg::ListHash hash;
  Sink sink(out, hash);
  sink.Put(spkg::kMagic, sizeof spkg::kMagic);
  sink.PutInt(spkg::kVersion, 2);
  sink.PutInt(0, 2);
  for (const spkg::Info& i : p->infos) {
    sink.PutInt(spkg::kRecInfo, 1);
    sink.PutName(i.sName);
    sink.PutInt(i.sValue.size(), 4);
    sink.Put(i.sValue.data(), i.sValue.size());
  }
  if (!p->files.empty()) {
    uint64_t largest = 1;
    for (const spkg::File& f : p->files) largest = std::max(largest, f.nSize);
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(largest, spkg::kChunk));
    Deflater dz(chunk);
    if (!dz.ok) return KST_E_FAIL;
    ring = std::make_unique<ChunkRing>(chunk);
    for (const spkg::File& f : p->files) {
      KstStatus st = WriteFile(sink, f, dz, *ring, hash);
      if (kst_failed(st)) return st;
    }
  }
  sink.PutInt(spkg::kRecEnd, 1);
  sink.PutInt(p->infos.size(), 4);
  sink.PutInt(p->files.size(), 4);
  uint8_t digest[QRVSIGN_SHA256_BYTES], sig[QRVSIGN_SIGNATURE_BYTES];
  if (!sink.ok() || !hash.Finish(digest) ||
      kst_failed(qrvsign_Sign(key, digest, sizeof digest, sig)))
    return KST_E_FAIL;
  out.write(reinterpret_cast<const char*>(sig), sizeof sig);
  out.flush();
  return out ? KST_OK : KST_E_FAIL;
}

}  // namespace

KstStatus qvSPKG_WriteToStream(const SpkgPackage* package, const QrvPrivateKey* key,
                               std::ostream& out) {
  if (!package || !key) return KST_E_INVALID_ARG;
  try {
    return Write(package, key, out);
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}

KstStatus qvSPKG_WriteToFile(const SpkgPackage* package, const QrvPrivateKey* key,
                             const std::string& path) {
  if (!package || !key) return KST_E_INVALID_ARG;
  try {
    std::string tmp = path + "." + spkg::RandomTag() + ".tmp";
    KstStatus st;
    {
      PFilePtr file;
      if (pfile_Open(tmp, PFILE_OPEN_TRUNCATE, &file) != KST_OK) return KST_E_FAIL;
      PFileStreamBuf buf(std::move(file));
      std::ostream out(&buf);
      st = Write(package, key, out);
      if (buf.Close() != KST_OK && kst_succeeded(st)) st = KST_E_FAIL;
    }
    if (kst_succeeded(st) && pfile_Move(tmp, path, true) != KST_OK) st = KST_E_FAIL;
    if (kst_failed(st)) kst_ignore(pfile_Delete(tmp), "the failure reported is the write's");
    return st;
  } catch (const std::exception&) {
    return KST_E_FAIL;
  }
}
