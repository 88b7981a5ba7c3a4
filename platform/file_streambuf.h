// A standard stream buffer over an open file of platform/file.h, so code that reads or writes
// through std::istream / std::ostream still reaches the file through the platform (UTF-8
// paths, the backend's calls). Buffered both ways; a failed write shows as a failed stream.
#pragma once
#include <streambuf>

#include "platform/file.h"

class PFileStreamBuf : public std::streambuf {
 public:
  // Takes the open file; a null file gives a stream that fails at once.
  explicit PFileStreamBuf(PFilePtr f);
  ~PFileStreamBuf() override;
  PFileStreamBuf(const PFileStreamBuf&) = delete;
  PFileStreamBuf& operator=(const PFileStreamBuf&) = delete;
  // Writes what is buffered and closes the file; the first failure met since opening, if any.
  KstStatus Close();

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool FlushOut();
  PFilePtr f_;
  KstStatus st_ = KST_OK;
  char in_[65536];
  char out_[65536];
};
