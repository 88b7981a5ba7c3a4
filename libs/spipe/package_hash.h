// The digest that a package's signature signs, computed while the package reader or writer
// streams the body. Version 1 bodies are one SHA-256 stream (BodyHash, on one helper thread);
// version 2 bodies are a list of segment digests (ListHash, segments hashed on a small pool of
// worker threads), the rule of docs/protocol.md "Body digest". Used by package_read.cc and
// package_write.cc only. One object belongs to one producing thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/sign/sign.h"

namespace spkg {

// What a reader or writer feeds, in stream order: Add for framing bytes (the caller may
// reuse them at once), Lend for the stored bytes of one chunk, which must stay unchanged
// until Wait(ticket) returns. Finish writes the digest; false when hashing failed.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Add(const void* p, size_t n) = 0;
  virtual uint64_t Lend(const void* p, size_t n) = 0;
  // Waits until the bytes of ticket are hashed. 0 is always done.
  virtual void Wait(uint64_t ticket) = 0;
  virtual bool Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]) = 0;
};

// Version 1: SHA-256 over the whole body as one stream.
class BodyHash final : public Hasher {
 public:
  // Content below this size is hashed in line: a helper thread would cost more than it saves.
  static constexpr size_t kLendMin = 64 * 1024;

  explicit BodyHash(QrvSha256* hash) : hash_(hash) {}
  // Joins the helper; bytes still queued are dropped. Lent buffers must outlive this object.
  ~BodyHash() override;
  BodyHash(const BodyHash&) = delete;
  BodyHash& operator=(const BodyHash&) = delete;

  // Adds a copy of the bytes (or hashes them at once while no helper runs).
  void Add(const void* p, size_t n) override;
  // Adds bytes that stay where they are, unchanged, until Done(ticket); the ticket. Starts
  // the helper on first use (when it cannot start, hashes at once and the ticket is done).
  uint64_t Lend(const void* p, size_t n) override;
  // Waits until the piece of ticket (and all before it) is hashed.
  void Wait(uint64_t ticket) override;
  // Waits until everything given is hashed and writes the digest; false when hashing failed.
  bool Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]) override;

 private:
  struct Piece {
    const uint8_t* p = nullptr;
    size_t n = 0;
    std::vector<uint8_t> own;  // a copied piece keeps its bytes here
  };
  void Update(const void* p, size_t n);  // on whichever thread hashes
  void Push(Piece piece);
  void FlushSmall();
  void Loop();

  QrvSha256* hash_;
  bool failed_ = false;  // written only by the hashing thread; read after Wait
  std::vector<uint8_t> small_;  // copied bytes not queued yet (producer only)
  uint64_t given_ = 0;          // tickets handed out (producer only)

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  size_t nOwnQueued_ = 0;  // bytes of copied pieces in the queue, bounded by kMaxOwn
  uint64_t done_ = 0;      // the last ticket hashed
  bool stop_ = false;
  std::thread thread_;
  static constexpr size_t kMaxOwn = 4u << 20;
};

// Version 2: the body cut before and after every lent piece (a chunk's stored bytes); each
// segment hashed on its own, lent pieces of kPoolMin bytes or more on up to kMaxWorkers
// worker threads, the rest on the calling thread; the digest is
// SHA-256(kTag || digest of segment 1 || ... || digest of segment N || N as u64).
// Memory stays bounded: at most kMaxOpen segments wait for an earlier one to finish.
class ListHash final : public Hasher {
 public:
  static constexpr size_t kPoolMin = 64 * 1024;
  static constexpr unsigned kMaxWorkers = 4;
  static constexpr uint8_t kTag[8] = {'K', 'S', 'P', 'G', '-', 'H', 'L', '2'};

  ListHash();
  // Stops and joins the workers; pieces still queued are dropped. Lent buffers must outlive
  // this object.
  ~ListHash() override;
  ListHash(const ListHash&) = delete;
  ListHash& operator=(const ListHash&) = delete;

  // Framing bytes: hashed at once into the open segment.
  void Add(const void* p, size_t n) override;
  // Ends the open segment, makes p[0..n) a segment of its own and opens the next. The ticket
  // is that segment's number (from 1); n == 0 adds nothing and gives 0.
  uint64_t Lend(const void* p, size_t n) override;
  void Wait(uint64_t ticket) override;
  // Ends the open segment, waits for every segment and writes the list's digest.
  bool Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]) override;

 private:
  struct Segment {
    uint8_t digest[QRVSIGN_SHA256_BYTES];
    bool done = false;
    bool failed = false;
  };
  struct Job {
    const uint8_t* p;
    size_t n;
    Segment* seg;
  };
  void CloseFraming();
  // Folds finished segments from the front of the list into list_ (producer, under mu_).
  void FoldFinished();
  bool StartWorkers();
  void Work();

  QrvSha256Ptr framing_;  // the open framing segment (producer only)
  QrvSha256Ptr list_;     // the digests folded so far (producer only)
  bool failed_ = false;            // producer only
  uint64_t nSegments_ = 0;         // segments made (producer only)
  bool triedWorkers_ = false;      // producer only

  std::mutex mu_;
  std::condition_variable cvWork_, cvDone_;
  std::deque<Segment> open_;  // segments not folded yet, in order; references stay valid
  uint64_t nFolded_ = 0;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  static constexpr size_t kMaxOpen = 4096;
};

}  // namespace spkg
