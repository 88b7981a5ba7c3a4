// The bounded byte channel and its stream views.
#include "libs/spipe/pipe_channel.h"

#include <algorithm>
#include <cstring>

// Passes bytes between two threads through a fixed ring guarded by one mutex and one condition
// variable, with stream buffers on top for writing and reading. Written characters gather in a 64
// KiB buffer until a flush moves them to the ring, and underflow refills the reader's buffer from
// it. Close lets the reader drain what is left, while Abort discards it.
SpipeChannel::SpipeChannel(size_t capacity) : ring_(new uint8_t[capacity]), cap_(capacity) {}

bool SpipeChannel::Write(const uint8_t* data, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  while (n > 0) {
    cv_.wait(lock, [&] { return aborted_ || size_ < cap_; });
    if (aborted_ || closed_) return false;
    // Each pass copies one contiguous stretch: with cap_ 10, head_ 7 and size_ 2, tail is 9 and
    // one byte fits, then the next pass starts at 0.
    size_t tail = (head_ + size_) % cap_;
    size_t room = std::min(cap_ - size_, cap_ - tail);
    size_t k = std::min(room, n);
    std::memcpy(ring_.get() + tail, data, k);
    size_ += k;
    data += k;
    n -= k;
    // Wakes the reader on each pass, as the next wait may need it to free space.
    cv_.notify_all();
  }
  return !aborted_;
}

void SpipeChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void SpipeChannel::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  cv_.notify_all();
}

bool SpipeChannel::Aborted() {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

int64_t SpipeChannel::Read(uint8_t* out, size_t room) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return aborted_ || closed_ || size_ > 0; });
  // Tested before size_, so an abort hides bytes still buffered.
  if (aborted_) return -1;
  if (size_ == 0) return 0;
  // May return less than is buffered: head_ 7, size_ 5 and cap_ 10 give 3 bytes, and the next call
  // the other 2.
  size_t k = std::min({room, size_, cap_ - head_});
  std::memcpy(out, ring_.get() + head_, k);
  head_ = (head_ + k) % cap_;
  size_ -= k;
  cv_.notify_all();
  return static_cast<int64_t>(k);
}

SpipeChannelOutBuf::SpipeChannelOutBuf(SpipeChannel* ch) : ch_(ch), buf_(new char[kBufBytes]) {
  setp(buf_.get(), buf_.get() + kBufBytes);
}

// A failure here goes unreported, so callers that need the result must sync first.
SpipeChannelOutBuf::~SpipeChannelOutBuf() { Flush(); }

bool SpipeChannelOutBuf::Flush() {
  size_t n = static_cast<size_t>(pptr() - pbase());
  bool ok = n == 0 || ch_->Write(reinterpret_cast<const uint8_t*>(pbase()), n);
  // Empties the buffer even after a failed write, so those bytes are not sent again.
  setp(buf_.get(), buf_.get() + kBufBytes);
  return ok;
}

SpipeChannelOutBuf::int_type SpipeChannelOutBuf::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int SpipeChannelOutBuf::sync() { return Flush() ? 0 : -1; }

std::streamsize SpipeChannelOutBuf::xsputn(const char* s, std::streamsize n) {
  // Large writes bypass the buffer, so a 1 MiB chunk is one channel write.
  if (n >= static_cast<std::streamsize>(kBufBytes)) {
    // Flushing first keeps earlier buffered bytes ahead of these.
    if (!Flush() || !ch_->Write(reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(n)))
      return 0;
    return n;
  }
  return std::streambuf::xsputn(s, n);
}

SpipeChannelInBuf::SpipeChannelInBuf(SpipeChannel* ch) : ch_(ch), buf_(new char[kBufBytes]) {
  setg(buf_.get(), buf_.get(), buf_.get());
}

SpipeChannelInBuf::int_type SpipeChannelInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  int64_t n = ch_->Read(reinterpret_cast<uint8_t*>(buf_.get()), kBufBytes);
  // The stream sees an abort as a plain end of data.
  if (n <= 0) return traits_type::eof();
  consumed_ += static_cast<uint64_t>(n);
  setg(buf_.get(), buf_.get(), buf_.get() + n);
  return traits_type::to_int_type(*gptr());
}

std::streamsize SpipeChannelInBuf::xsgetn(char* s, std::streamsize n) {
  // Buffered bytes first; then large reads go straight from the channel into s, sparing the
  // copy through the buffer (a chunk is 1 MiB).
  std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
  std::memcpy(s, gptr(), static_cast<size_t>(done));
  gbump(static_cast<int>(done));
  // With 10000 of 100000 bytes buffered, 90000 remain and are read directly; once under 65536
  // remain, the base class finishes through underflow.
  while (n - done >= static_cast<std::streamsize>(kBufBytes)) {
    int64_t got = ch_->Read(reinterpret_cast<uint8_t*>(s + done), static_cast<size_t>(n - done));
    if (got <= 0) return done;
    consumed_ += static_cast<uint64_t>(got);
    done += got;
  }
  if (done < n) done += std::streambuf::xsgetn(s + done, n - done);
  return done;
}
