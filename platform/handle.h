// An owned system handle: a file descriptor on POSIX, a HANDLE or SOCKET on Windows. Only the
// backend makes handles and looks inside them; everyone else moves them and lets them close.
// Closing (destruction, reset) goes through the backend's one close call.
#pragma once
#include <cstdint>

class PHandle {
 public:
  using Native = intptr_t;
  static constexpr Native kInvalid = -1;

  PHandle() = default;
  explicit PHandle(Native h) : h_(h) {}
  ~PHandle() { reset(); }
  PHandle(PHandle&& o) noexcept : h_(o.release()) {}
  PHandle& operator=(PHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  PHandle(const PHandle&) = delete;
  PHandle& operator=(const PHandle&) = delete;

  Native get() const { return h_; }
  bool valid() const { return h_ != kInvalid; }
  // Gives the handle up without closing it.
  Native release() {
    Native h = h_;
    h_ = kInvalid;
    return h;
  }
  // Closes the handle held (if any) and holds h instead.
  void reset(Native h = kInvalid);

 private:
  Native h_ = kInvalid;
};
