// A linear congruential generator with the run-time library's constants, so that a seed gives
// the same sequence on every platform.
#include "service/core/agent_random.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mu;
uint32_t g_nState = 1;
std::atomic<int (*)()> g_pfnSource{nullptr};
}  // namespace

void agent_Srand(uint32_t seed) {
  std::lock_guard<std::mutex> g(g_mu);
  g_nState = seed;
}

int agent_Rand() {
  if (auto fn = g_pfnSource.load()) {
    int v = fn();
    return v < 0 ? 0 : v > AGENT_RAND_MAX ? AGENT_RAND_MAX : v;
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_nState = g_nState * 214013u + 2531011u;
  return int((g_nState >> 16) & 0x7FFF);
}

void agent_SetRandSourceForTest(int (*fn)()) { g_pfnSource = fn; }
