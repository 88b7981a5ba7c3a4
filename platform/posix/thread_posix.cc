// POSIX backend of platform/thread.h: the thread ids; the threads are thread_std.cc's.
#include <unistd.h>

#include "platform/thread.h"

uint32_t pthr_CurrentId() { return static_cast<uint32_t>(::gettid()); }
