// PHandle's close on POSIX: the backend's only close of a descriptor.
#include <unistd.h>

#include "platform/handle.h"

void PHandle::reset(Native h) {
  if (h_ != kInvalid) ::close(static_cast<int>(h_));
  h_ = h;
}
