// PHandle's close on Windows: the backend's only close. A socket goes to closesocket (which
// frees the socket layer's state too), every other handle to CloseHandle.
#include <winsock2.h>
#include <windows.h>

#include "platform/handle.h"

void PHandle::reset(Native h) {
  if (h_ != kInvalid && h_ != 0) {
    // A close in a destructor must not change the error a failed call just left.
    const DWORD saved = ::GetLastError();
    const SOCKET s = static_cast<SOCKET>(h_);
    int type = 0;
    int len = sizeof type;
    // Only a socket answers SO_TYPE; without Winsock started there is no socket to close.
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
      ::closesocket(s);
    } else {
      ::CloseHandle(reinterpret_cast<HANDLE>(h_));
    }
    ::SetLastError(saved);
  }
  h_ = h;
}
