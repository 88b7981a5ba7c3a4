// PFileStreamBuf: platform/file_streambuf.h. Portable: it uses only the calls of file.h.
#include "platform/file_streambuf.h"

PFileStreamBuf::PFileStreamBuf(PFilePtr f) : f_(std::move(f)) {
  if (!f_) st_ = KST_E_FAIL;
  // An empty get area sends the first read to underflow.
  setg(in_, in_, in_);
  setp(out_, out_ + sizeof out_);
}

PFileStreamBuf::~PFileStreamBuf() { (void)Close(); }

bool PFileStreamBuf::FlushOut() {
  // The count must be taken before setp, which moves pptr back to the start. The reset happens
  // even after a failure, so bytes that could not be written are dropped and not tried again.
  size_t n = static_cast<size_t>(pptr() - pbase());
  setp(out_, out_ + sizeof out_);
  if (n == 0) return kst_succeeded(st_);
  if (kst_succeeded(st_)) {
    if (!f_) st_ = KST_E_FAIL;
    else st_ = pfile_Write(f_.get(), out_, n);
  }
  return kst_succeeded(st_);
}

PFileStreamBuf::int_type PFileStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!f_ || kst_failed(st_)) return traits_type::eof();
  size_t got = 0;
  KstStatus s = pfile_Read(f_.get(), in_, sizeof in_, &got);
  if (kst_failed(s)) st_ = s;
  if (kst_failed(s) || got == 0) return traits_type::eof();
  setg(in_, in_, in_ + got);
  return traits_type::to_int_type(*gptr());
}

PFileStreamBuf::int_type PFileStreamBuf::overflow(int_type c) {
  // The put area spans the whole buffer, so it must be emptied before there is room for c.
  if (!FlushOut()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int PFileStreamBuf::sync() { return FlushOut() ? 0 : -1; }

KstStatus PFileStreamBuf::Close() {
  if (!f_) return st_;
  FlushOut();
  KstStatus c = pfile_Close(&f_);
  // The close result counts only when nothing failed earlier, which keeps the first failure.
  if (kst_succeeded(st_)) st_ = c;
  return st_;
}
