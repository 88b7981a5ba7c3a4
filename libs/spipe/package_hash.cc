// The package body's digest behind its reader or writer. BodyHash (version 1): a queue of
// pieces in stream order, hashed by one helper thread. ListHash (version 2): framing bytes
// hashed in line, large lent pieces on a pool of workers, digests folded in order. Tickets
// number the pieces, so a producer knows when a lent buffer may be reused.
#include "libs/spipe/package_hash.h"

#include <algorithm>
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

// ---- ListHash

namespace {

QrvSha256Ptr NewSha256() {
  QrvSha256* h = nullptr;
  return QrvSha256Ptr(kst_succeeded(qrvsign_Sha256Create(&h)) ? h : nullptr);
}

}  // namespace

ListHash::ListHash() : framing_(NewSha256()), list_(NewSha256()) {
  if (!framing_ || !list_ || kst_failed(qrvsign_Sha256Update(list_.get(), kTag, sizeof kTag)))
    failed_ = true;
}

ListHash::~ListHash() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cvWork_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
}

void ListHash::Add(const void* p, size_t n) {
  if (!failed_ && n && kst_failed(qrvsign_Sha256Update(framing_.get(), p, n))) failed_ = true;
}

void ListHash::CloseFraming() {
  Segment seg;
  seg.done = true;
  seg.failed = failed_ || kst_failed(qrvsign_Sha256Final(framing_.get(), seg.digest));
  if (!seg.failed) {
    framing_ = NewSha256();  // a digest is final once taken: the next segment needs its own
    seg.failed = !framing_;
  }
  ++nSegments_;
  std::lock_guard<std::mutex> lock(mu_);
  open_.push_back(seg);
}

void ListHash::FoldFinished() {
  while (!open_.empty() && open_.front().done) {
    const Segment& seg = open_.front();
    if (seg.failed || kst_failed(qrvsign_Sha256Update(list_.get(), seg.digest, sizeof seg.digest)))
      failed_ = true;
    open_.pop_front();
    ++nFolded_;
  }
}

bool ListHash::StartWorkers() {
  if (triedWorkers_) return !workers_.empty();
  triedWorkers_ = true;
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  for (unsigned i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers, or none: hashing in line is slower but just as correct
    }
  }
  return !workers_.empty();
}

uint64_t ListHash::Lend(const void* p, size_t n) {
  if (n == 0) return 0;
  CloseFraming();
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t ticket = ++nSegments_;
  bool pooled = n >= kPoolMin && StartWorkers();
  std::unique_lock<std::mutex> lock(mu_);
  open_.emplace_back();
  Segment* seg = &open_.back();
  if (pooled) {
    jobs_.push_back(Job{b, n, seg});
    cvWork_.notify_one();
  } else {
    // Only this thread touches a segment that was never queued.
    lock.unlock();
    seg->failed = kst_failed(qrvsign_Sha256(b, n, seg->digest));
    lock.lock();
    seg->done = true;
  }
  FoldFinished();
  // A long run of small segments behind one still hashing waits here, so the list stays short.
  if (open_.size() > kMaxOpen) {
    cvDone_.wait(lock, [&] { return open_.front().done; });
    FoldFinished();
  }
  return ticket;
}

void ListHash::Wait(uint64_t ticket) {
  if (ticket == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  cvDone_.wait(lock, [&] { return ticket <= nFolded_ || open_[ticket - 1 - nFolded_].done; });
  FoldFinished();
}

bool ListHash::Finish(uint8_t digest[QRVSIGN_SHA256_BYTES]) {
  CloseFraming();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cvDone_.wait(lock, [&] {
      return std::all_of(open_.begin(), open_.end(), [](const Segment& s) { return s.done; });
    });
    FoldFinished();
  }
  uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(nSegments_ >> (8 * i));
  return !failed_ && kst_succeeded(qrvsign_Sha256Update(list_.get(), count, sizeof count)) &&
         kst_succeeded(qrvsign_Sha256Final(list_.get(), digest));
}

void ListHash::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cvWork_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    bool failed = kst_failed(qrvsign_Sha256(job.p, job.n, job.seg->digest));
    lock.lock();
    job.seg->failed = failed;
    job.seg->done = true;
    cvDone_.notify_all();
  }
}

}  // namespace spkg
