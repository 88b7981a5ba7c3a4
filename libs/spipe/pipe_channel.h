// A bounded byte channel between two threads of one exchange: the package writer and
// libcurl's upload, or libcurl's download and the package reader. Memory stays at the bound
// however large the package; either side can end the channel so the other never waits forever.
#pragma once
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <streambuf>

class SpipeChannel {
 public:
  explicit SpipeChannel(size_t capacity);
  // Blocks while full. False once the channel was aborted (the data is dropped).
  bool Write(const uint8_t* data, size_t n);
  // No more data: the reader sees the end after what is buffered.
  void Close();
  // Ends the channel at once for both sides (a failure on either side).
  void Abort();
  // Blocks while empty and open. Gives up to room bytes; 0 at the end, -1 when aborted.
  int64_t Read(uint8_t* out, size_t room);
  bool Aborted();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Left uninitialised: only the pages a transfer touches are ever made resident.
  std::unique_ptr<uint8_t[]> ring_;
  size_t cap_;
  size_t head_ = 0, size_ = 0;
  bool closed_ = false, aborted_ = false;
};

// std::ostream / std::istream views of a channel.
class SpipeChannelOutBuf : public std::streambuf {
 public:
  explicit SpipeChannelOutBuf(SpipeChannel* ch);
  ~SpipeChannelOutBuf() override;
 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
 private:
  bool Flush();
  SpipeChannel* ch_;
  static constexpr size_t kBufBytes = 64 * 1024;
  std::unique_ptr<char[]> buf_;  // uninitialised: only what a transfer writes is touched
};

class SpipeChannelInBuf : public std::streambuf {
 public:
  explicit SpipeChannelInBuf(SpipeChannel* ch);
  uint64_t Consumed() const { return consumed_; }
 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
 private:
  SpipeChannel* ch_;
  static constexpr size_t kBufBytes = 64 * 1024;
  std::unique_ptr<char[]> buf_;  // uninitialised: only what a transfer reads is touched
  uint64_t consumed_ = 0;
};
