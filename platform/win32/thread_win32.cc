// Windows backend of platform/thread.h: the thread ids; the threads are posix/thread_std.cc's
// (std::thread on mingw-w64 posix threads).
#include <windows.h>

#include "platform/thread.h"

uint32_t pthr_CurrentId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }
