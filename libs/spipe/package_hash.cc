// The package body's hash behind its reader or writer: a queue of pieces in stream order,
// hashed by one helper thread. Tickets number the pieces, so a producer knows when a lent
// buffer may be reused.
#include "libs/spipe/package_hash.h"

#include <cstring>
#include <system_error>

namespace spkg {

BodyHash::~BodyHash() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void BodyHash::Update(const void* p, size_t n) {
  if (!failed_ && n && kst_failed(qrvsign_Sha256Update(hash_, p, n))) failed_ = true;
}

void BodyHash::Add(const void* p, size_t n) {
  if (n == 0) return;
  if (!thread_.joinable()) return Update(p, n);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  small_.insert(small_.end(), b, b + n);
  if (small_.size() >= kLendMin) FlushSmall();
}

void BodyHash::FlushSmall() {
  if (small_.empty()) return;
  Piece piece;
  piece.own.swap(small_);
  piece.p = piece.own.data();
  piece.n = piece.own.size();
  Push(std::move(piece));
}

void BodyHash::Push(Piece piece) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t own = piece.own.size();
  // Copied bytes are bounded too, so a run of large items cannot pile up behind the hash.
  cv_.wait(lock, [&] { return own == 0 || nOwnQueued_ == 0 || nOwnQueued_ + own <= kMaxOwn; });
  nOwnQueued_ += own;
  queue_.push_back(std::move(piece));
  ++given_;
  cv_.notify_all();
}

uint64_t BodyHash::Lend(const void* p, size_t n) {
  if (!thread_.joinable() && n >= kLendMin) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No helper: hashing in line is slower but just as correct.
    }
  }
  if (!thread_.joinable()) {
    Update(p, n);
    return 0;
  }
  FlushSmall();
  Piece piece;
  piece.p = static_cast<const uint8_t*>(p);
  piece.n = n;
  Push(std::move(piece));
  return given_;
}

void BodyHash::Wait(uint64_t ticket) {
  if (ticket == 0 || !thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_ >= ticket; });
}

bool BodyHash::Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]) {
  if (thread_.joinable()) {
    FlushSmall();
    Wait(given_);
  }
  // The helper is idle now (its queue is empty), so the final step may run here.
  return !failed_ && kst_succeeded(qrvsign_Sha256Final(hash_, digest));
}

void BodyHash::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Update(piece.p, piece.n);
    lock.lock();
    nOwnQueued_ -= piece.own.size();
    ++done_;
    cv_.notify_all();
  }
}

}  // namespace spkg
