// The SHA-256 of a package body, computed on a helper thread behind the package reader or
// writer once file content flows, so that hashing (the slowest step per byte) overlaps the
// file and network transfer instead of adding to it. Shared by package_read.cc and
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

class BodyHash {
 public:
  // Content below this size is hashed in line: a helper thread would cost more than it saves.
  static constexpr size_t kLendMin = 64 * 1024;

  explicit BodyHash(QrvSha256* hash) : hash_(hash) {}
  // Joins the helper; bytes still queued are dropped. Lent buffers must outlive this object.
  ~BodyHash();
  BodyHash(const BodyHash&) = delete;
  BodyHash& operator=(const BodyHash&) = delete;

  // Adds a copy of the bytes (or hashes them at once while no helper runs).
  void Add(const void* p, size_t n);
  // Adds bytes that stay where they are, unchanged, until Done(ticket); the ticket. Starts
  // the helper on first use (when it cannot start, hashes at once and the ticket is done).
  uint64_t Lend(const void* p, size_t n);
  // Waits until the piece of ticket (and all before it) is hashed. 0 is always done.
  void Wait(uint64_t ticket);
  // Waits until everything given is hashed and writes the digest; false when hashing failed.
  bool Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]);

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

}  // namespace spkg
