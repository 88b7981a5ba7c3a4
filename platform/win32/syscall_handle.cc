// PHandle's close on Windows: the backend's only CloseHandle.
#include <windows.h>

#include "platform/handle.h"

void PHandle::reset(Native h) {
  if (h_ != kInvalid && h_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = h;
}
