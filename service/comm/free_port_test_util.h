// Loopback ports that were free a moment ago, for tests that make a listener bind one. Each is
// bound with port 0 by the listener library; all are held at once, so no two are the same,
// then let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/http/qvhttp32.h"

inline std::vector<int32_t> test_FreePorts(size_t n) {
  const QvHttpProc* t = qvhttp32_GetOrdinals();
  std::vector<void*> held;
  std::vector<int32_t> ports(n, 0);
  for (size_t i = 0; i < n; ++i) {
    void* h = nullptr;
    if (reinterpret_cast<QvHttpCreateFn>(t[1])(&h, nullptr, nullptr, 0, "/nonexistent", 0, 0, 1) < 0)
      break;
    held.push_back(h);
    uint16_t port = 0;
    if (reinterpret_cast<QvHttpStartFn>(t[2])(h, 2, 1, 0, "127.0.0.1", 0, 1, 0) >= 0)
      qvhttp_GetBoundPort(h, &port);
    ports[i] = port;
  }
  for (void* h : held) reinterpret_cast<QvHttpReleaseFn>(t[3])(h);
  return ports;
}

inline int32_t test_FreePort() { return test_FreePorts(1)[0]; }
