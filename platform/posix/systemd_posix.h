// libsystemd's two calls we use, loaded on first use rather than linked: a process that never
// notifies a service manager nor writes to the journal (the 95 family, a program started by
// hand, the reference server) then maps neither it nor the libraries it brings along.
#pragma once
#include <dlfcn.h>
#include <sys/uio.h>

struct PSystemd {
  int (*notify)(int unsetEnvironment, const char* state) = nullptr;
  int (*journalSendv)(const struct iovec* iov, int n) = nullptr;
};

// The loaded calls, or null when libsystemd cannot be loaded (both calls are then failures).
// Loaded once for the process, never unloaded; safe from any thread.
inline const PSystemd* psystemd_Get() {
  static const PSystemd* loaded = []() -> const PSystemd* {
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static PSystemd calls;
    calls.notify = reinterpret_cast<int (*)(int, const char*)>(::dlsym(lib, "sd_notify"));
    calls.journalSendv = reinterpret_cast<int (*)(const struct iovec*, int)>(::dlsym(lib, "sd_journal_sendv"));
    return calls.notify && calls.journalSendv ? &calls : nullptr;
  }();
  return loaded;
}
